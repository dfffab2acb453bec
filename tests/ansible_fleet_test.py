#!/usr/bin/python3
"""The shipped Ansible role run by ansible-playbook against a fleet of simulated hosts on
this machine, each with its own emulated cards (QVSIM_CARDS), ProgramData and request
journal, reached by a local connection. What the engine saw is read from its own JSON
output; what the cards saw from their journals.

usage: ansible_fleet_test.py QVFLASH QVFTOOL QVSIM DEPLOY_DIR WORK
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time

QVFLASH, QVFTOOL, QVSIM, DEPLOY, WORK = (os.path.abspath(a) for a in sys.argv[1:6])
SITE = os.path.join(DEPLOY, "site.yml")
failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what, flush=True)


def expect(cond, what):
    if not cond:
        fail(what)


def run(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    return r


# ---- the cards ----------------------------------------------------------------------
# Q: product 0x0102, code in the factory region only (region code 1).
# D: product 0x0204, region code 2: once its factory image carries code 2, a package of
#    that code goes into the upgrade region, and the card boots from there.
CARD = {
    "Q": dict(ProductId="0x0102", HardwareRev="A", HardwareVariant="0", FlashBase="0x100000",
              Firmware="1.5"),
    "D": dict(ProductId="0x0204", HardwareRev="B", HardwareVariant="1", FlashBase="0x0",
              Firmware="2.0"),
}
CURRENT_DRIVER = "2.6.1300"
OLD_DRIVER = "2.5.1234"
NEW = {"Q": "1.6", "D": "2.2"}  # the fleet's packages

# What a card is made to run before the play, by qvflash itself over prepared packages:
#   q15 / d21         behind: Q from its factory region, D from its upgrade region
#   q16 / d22         up to date (booted from the same regions)
#   qstaged / dstaged behind, with the fleet's package already in flash (no reload)
STAGES = {
    "q15": ["s1"], "q16": ["s1", "s3"], "qstaged": ["s1", "s3-staged"],
    "d21": ["s1", "s2"], "d22": ["s1", "s2", "s3"], "dstaged": ["s1", "s2", "s3-staged"],
}


def package(out, kind, version, region, sections):
    c = CARD[kind]
    args = [QVFTOOL, "build", "-o", out, "--product", c["ProductId"], "--rev", c["HardwareRev"],
            "--variant", c["HardwareVariant"], "--version", version, "--region", str(region)]
    base = int(c["FlashBase"], 16)
    for name, offset, body in sections:
        args += ["--section", name, hex(base + offset), body]
    r = run(args)
    if r.returncode != 0:
        sys.exit("qvftool build failed: " + r.stderr)


def bodies():
    for i, word in enumerate(["alpha", "bravo", "charlie", "delta", "echo"]):
        with open(os.path.join(WORK, "body%d.bin" % i), "w") as f:
            f.write(word * 1500)
    return [os.path.join(WORK, "body%d.bin" % i) for i in range(5)]


def build_packages():
    b = bodies()
    folders = {}
    for stage in ("s1", "s2", "s3"):
        folders[stage] = os.path.join(WORK, "stages", stage)
        os.makedirs(folders[stage])
    package(os.path.join(folders["s1"], "q-1.5.qvf"), "Q", "1.5", 1, [("Factory.Main", 0x10000, b[0])])
    package(os.path.join(folders["s1"], "d-2.0.qvf"), "D", "2.0", 2, [("Factory.Main", 0x10000, b[1])])
    package(os.path.join(folders["s2"], "d-2.1.qvf"), "D", "2.1", 2, [("Upgrade.Main", 0x80000, b[2])])
    # The fleet's packages: what every host is to run.
    source = os.path.join(WORK, "source")
    os.makedirs(os.path.join(source, "Vistrel"))
    package(os.path.join(source, "q-1.6.qvf"), "Q", NEW["Q"], 1, [("Factory.Main", 0x10000, b[3])])
    package(os.path.join(source, "d-2.2.qvf"), "D", NEW["D"], 2,
            [("Factory.Main", 0x10000, b[1]), ("Upgrade.Main", 0x80000, b[4])])
    with open(os.path.join(source, "Vistrel", "QVVistrel.inf"), "w") as f:
        f.write("[Version]\nSignature=\"$WINDOWS NT$\"\nDriverVer=01/02/2026,2.6.0.1300\n")
    for f in ("q-1.6.qvf", "d-2.2.qvf"):
        shutil.copy(os.path.join(source, f), folders["s3"])
    m = run([QVFTOOL, "manifest", source])
    if m.returncode != 0:
        sys.exit("qvftool manifest failed: " + m.stderr)
    with open(os.path.join(source, "SHA256SUMS"), "w") as f:
        f.write(m.stdout)
    shutil.copy(QVFLASH, source)
    shutil.copy(QVSIM, source)
    return source, folders


def description(cards, machine=None, driver=None, faults=None):
    lines = []
    if machine:
        lines += ["[Machine]", "DriverInstall=" + machine]
    for i, (kind, _) in enumerate(cards):
        c = CARD[kind]
        lines += ["[Channel%d]" % i] + ["%s=%s" % kv for kv in c.items()]
        lines += ["DriverVersion=" + (driver or CURRENT_DRIVER), "BoardIndex=1",
                  "ChannelIndex=%d" % i, "DeviceName=QV %s" % kind, "FlashSize=0x100000",
                  "FlashImage=ch%d.bin" % i]
        if faults and i in faults:
            lines.append("Faults=" + faults[i])
    return "\n".join(lines) + "\n"


def prepare_host(name, cards, folders, machine=None, driver=None, faults=None):
    """A simulated machine: its description, flash images and running states made by
    qvflash runs of the preparation stages; the faults, the machine's installer and an
    old driver come after, so that the preparation itself meets none of them."""
    home = os.path.join(WORK, "hosts", name)
    os.makedirs(os.path.join(home, "programdata"))
    cards_ini = os.path.join(home, "cards.ini")
    with open(cards_ini, "w") as f:
        f.write(description(cards))
    env = dict(os.environ, QVSIM_CARDS=cards_ini, QV_PROGRAMDATA=os.path.join(WORK, "prep"))
    env.pop("QVSIM_JOURNAL", None)
    for stage in ("s1", "s2", "s3", "s3-staged"):
        keys = ["01-%d" % i for i, (_, state) in enumerate(cards) if stage in STAGES[state]]
        if not keys:
            continue
        folder = folders[stage.split("-")[0]]
        args = [QVFLASH, "upgrade", "--yes", "--packages", folder, "--channels", ",".join(keys)]
        if stage == "s3-staged":
            args.append("--no-reload")
        r = run(args, env=env, cwd=home)
        if r.returncode not in (0, 194):
            sys.exit("preparing %s (%s): status %d\n%s%s" % (name, stage, r.returncode, r.stdout, r.stderr))
    with open(cards_ini, "w") as f:
        f.write(description(cards, machine, driver, faults))
    return home


# The fleet, in the play's order: four batches of four (serial 4); the two failing hosts
# are in different batches, each a quarter of its batch, which the limit (25%) lets pass.
FLEET = [
    # name, cards [(kind, state)], options, expect_channels
    ("h01", [("Q", "q15"), ("D", "d21")], {}, 2),            # both regions behind
    ("h02", [("Q", "q16"), ("D", "d22")], {}, 2),            # up to date
    ("h03", [("Q", "q15")], {"machine": "reboot", "driver": OLD_DRIVER}, 1),  # driver asks for a reboot
    ("h04", [("Q", "qstaged")], {}, 1),                      # staged in the factory region
    ("h05", [("D", "d21"), ("Q", "q15")], {"faults": {1: "write:fail@*"}}, 2),  # 01-1 cannot be programmed
    ("h06", [("D", "dstaged")], {}, 1),                      # staged in the upgrade region it boots
    ("h07", [("Q", "q15"), ("Q", "q15")], {}, 2),
    ("h08", [("D", "d22")], {}, 1),                          # up to date, upgrade region
    ("h09", [("Q", "q15"), ("D", "d21")], {}, 3),            # a channel missing
    ("h10", [("D", "d21"), ("D", "d21")], {}, 2),
    ("h11", [("Q", "q16")], {}, 1),                          # up to date
    ("h12", [("Q", "q15"), ("D", "d21")], {}, 2),
    ("h13", [("D", "d21")], {}, 0),                          # count not checked
    ("h14", [("Q", "q15"), ("Q", "q16"), ("D", "d22")], {}, 3),
    ("h15", [("Q", "qstaged"), ("D", "d21")], {}, 2),
    ("h16", [("Q", "q16"), ("D", "d22")], {}, 2),            # up to date
]
FAILED = {"h05": "upgrade failed on 01-1 QV Q", "h09": "missing 1 channel"}
REBOOTED = {"h03"}


def inventory(path, hosts, homes, source):
    lines = ["capture_pcs:", "  hosts:"]
    for name, cards, _, expect_n in hosts:
        home = homes[name]
        lines += ["    %s:" % name,
                  "      qvflash_dest: %s" % json.dumps(os.path.join(home, "deploy")),
                  "      qvflash_sim_cards: %s" % json.dumps(os.path.join(home, "cards.ini")),
                  "      qvflash_sim_programdata: %s" % json.dumps(os.path.join(home, "programdata")),
                  "      qvflash_expect_channels: %d" % expect_n]
    lines += ["  vars:", "    ansible_connection: local",
              "    ansible_python_interpreter: /usr/bin/python3",
              "    qvflash_target: simulated",
              "    qvflash_source: %s" % json.dumps(source)]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def playbook(inventory_path, report, limit=None):
    env = dict(os.environ, ANSIBLE_STDOUT_CALLBACK="json", ANSIBLE_NOCOLOR="1",
               ANSIBLE_HOST_KEY_CHECKING="0", ANSIBLE_RETRY_FILES_ENABLED="0",
               ANSIBLE_PIPELINING="1", ANSIBLE_FORKS="4", ANSIBLE_LOCAL_TEMP=os.path.join(WORK, "tmp"),
               ANSIBLE_HOME=os.path.join(WORK, "ansible-home"))
    env.pop("QVSIM_JOURNAL", None)
    args = ["ansible-playbook", "-i", inventory_path, SITE, "-e", "qvflash_report=" + report]
    if limit:
        args += ["--limit", limit]
    started = time.time()
    r = run(args, env=env)
    print("ansible-playbook %s: status %d in %.0f s" % (" ".join(args[3:]), r.returncode,
                                                        time.time() - started), flush=True)
    try:
        out = json.loads(r.stdout[r.stdout.index("{"):])
    except ValueError:
        sys.exit("no JSON from ansible-playbook:\n" + r.stdout + r.stderr)
    return r.returncode, out, r.stderr


def task_hosts(out, name):
    """host -> its result of every task of that name, over all batches."""
    hosts = {}
    for play in out["plays"]:
        for t in play["tasks"]:
            # Tasks of a role are named "role : name".
            if t["task"]["name"] == name or t["task"]["name"].endswith(" : " + name):
                for h, res in t["hosts"].items():
                    hosts.setdefault(h, []).append(res)
    return hosts


def ran(out, name):
    """The hosts on which a task (or handler) of that name ran, not skipped."""
    return {h for h, rs in task_hosts(out, name).items() if any(not r.get("skipped") for r in rs)}


def journal(home):
    path = os.path.join(home, "programdata", "qvsim-journal.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def written(lines):
    """channel index -> erase and write requests answered"""
    n = {}
    for line in lines:
        m = re.match(r"ch=(\d+) op=(erase|write) ", line)
        if m:
            n[int(m.group(1))] = n.get(int(m.group(1)), 0) + 1
    return n


def listing(home):
    env = dict(os.environ, QVSIM_CARDS=os.path.join(home, "cards.ini"),
               QV_PROGRAMDATA=os.path.join(WORK, "prep"))
    env.pop("QVSIM_JOURNAL", None)
    r = run([QVFLASH, "list", "--json", "--packages", os.path.join(WORK, "source")], env=env)
    return json.loads(r.stdout)["channels"]


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "tmp"))
    os.makedirs(os.path.join(WORK, "prep"))
    source, folders = build_packages()

    # ---- the Windows playbook, as administrators get it -----------------------------
    example = os.path.join(DEPLOY, "inventory.example.yml")
    r = run(["ansible-playbook", "--syntax-check", "-i", example, SITE],
            env=dict(os.environ, ANSIBLE_HOME=os.path.join(WORK, "ansible-home")))
    expect(r.returncode == 0, "syntax check of site.yml: %s%s" % (r.stdout, r.stderr))
    r = run(["ansible-lint", "--offline", "-p", "site.yml", "roles/qvflash"], cwd=DEPLOY,
            env=dict(os.environ, ANSIBLE_HOME=os.path.join(WORK, "ansible-home"), NO_COLOR="1"))
    expect(r.returncode == 0, "ansible-lint: %s%s" % (r.stdout, r.stderr))

    # ---- the fleet ----------------------------------------------------------------
    homes = {}
    for name, cards, opts, _ in FLEET:
        homes[name] = prepare_host(name, cards, folders, **opts)
    before = {name: listing(homes[name]) for name in homes}
    # The preparation left what each host was meant to hold.
    for name, cards, _, _ in FLEET:
        for c, (kind, state) in zip(before[name], cards):
            want_staged = state.endswith("staged")
            expect(c["staged"] == want_staged, "%s %s prepared staged=%s" % (name, c["key"], c["staged"]))
    inv = os.path.join(WORK, "fleet.yml")
    inventory(inv, FLEET, homes, source)
    report = os.path.join(WORK, "report.json")

    status, out, err = playbook(inv, report)
    expect(status == 2, "the first run ends with 2 (failed hosts), not %d:\n%s" % (status, err))
    stats = out["stats"]
    names = [h[0] for h in FLEET]
    expect(sorted(stats) == names, "every host was played: %s" % sorted(stats))
    failed = {h for h, s in stats.items() if s["failures"]}
    expect(failed == set(FAILED), "failed hosts: %s" % sorted(failed))
    # The line qvflash printed is the host's failure.
    for h, line in FAILED.items():
        msgs = [r.get("msg", "") for r in task_hosts(out, "Fail with what qvflash said").get(h, [])
                if r.get("failed")]
        expect(any(line in m for m in msgs), "%s failed with %s" % (h, msgs))

    up_to_date = {"h02", "h08", "h11", "h16"}
    upgraded = ran(out, "Upgrade the channels")
    expect(upgraded == set(names) - up_to_date, "hosts that ran upgrade: %s" % sorted(upgraded))
    skipped = {h for h, rs in task_hosts(out, "Upgrade the channels").items() if all(r.get("skipped") for r in rs)}
    expect(skipped == up_to_date, "hosts whose upgrade was skipped: %s" % sorted(skipped))
    changed = {h for h, rs in task_hosts(out, "Say what the run changed").items() if any(r.get("changed") for r in rs)}
    # Written channels change a host; a host whose firmware was staged before writes nothing.
    want_changed = {"h01", "h03", "h05", "h07", "h10", "h12", "h13", "h14", "h15"}
    expect(changed == want_changed, "hosts whose run changed a channel: %s" % sorted(changed))

    handlers = {
        "reboot": ran(out, "Reboot for the driver package"),
        "power cycle": ran(out, "Power cycle for the staged firmware"),
        "check": ran(out, "Check again after the reboot or power cycle"),
    }
    settled = {"h01", "h03", "h04", "h06", "h07", "h10", "h12", "h13", "h14", "h15"}
    expect(handlers["reboot"] == REBOOTED, "reboot handler ran on %s" % sorted(handlers["reboot"]))
    expect(handlers["power cycle"] == settled, "power cycle handler ran on %s" % sorted(handlers["power cycle"]))
    expect(handlers["check"] == settled, "check handler ran on %s" % sorted(handlers["check"]))

    # What the cards saw.
    first = {name: journal(homes[name]) for name in homes}
    for name, cards, _, _ in FLEET:
        w = written(first[name])
        for i, (kind, state) in enumerate(cards):
            # Behind and not staged, on a host where the upgrade got as far as the cards.
            should = state in ("q15", "d21") and name != "h09"
            expect(bool(w.get(i)) == should, "%s channel %d (%s): %d erase/write requests"
                   % (name, i, state, w.get(i, 0)))
        expect(("reboot" in FLEET[names.index(name)][2].get("machine", "")) ==
               any("op=installdriver" in l and "reboot=1" in l for l in first[name]),
               "%s: a driver installation asking for a reboot" % name)
    after = {name: listing(homes[name]) for name in homes}
    for name, cards, _, _ in FLEET:
        for c, (kind, state) in zip(after[name], cards):
            done = name not in FAILED
            want = NEW[kind] if done or state in ("q16", "d22") else before[name][cards.index((kind, state))]["installed"]
            expect(c["installed"] == want, "%s %s runs %s after the play" % (name, c["key"], c["installed"]))
            if done:
                expect(not c["staged"] and not c["upgradeRequired"], "%s %s settled: %s" % (name, c["key"], c))

    # The fleet report agrees with the journals and the cards.
    with open(report) as f:
        rep = json.load(f)
    by_host = {r["host"]: r for r in rep["hosts"]}
    expect(sorted(by_host) == names, "report hosts: %s" % sorted(by_host))
    for name, cards, _, _ in FLEET:
        r = by_host.get(name)
        if not r:
            continue
        w = written(first[name])
        expect((r["outcome"] == "failed") == (name in FAILED), "%s report outcome %s" % (name, r["outcome"]))
        keyed = {c["key"]: c for c in r["channels"]}
        for i, c in enumerate(after[name]):
            rc = keyed.get(c["key"])
            if not rc:
                fail("%s %s missing from the report" % (name, c["key"]))
                continue
            expect(rc["changed"] == bool(w.get(i)), "%s %s report changed=%s, journal %d"
                   % (name, c["key"], rc["changed"], w.get(i, 0)))
            expect(rc["after"] == c["installed"], "%s %s report after=%s, card runs %s"
                   % (name, c["key"], rc["after"], c["installed"]))
            expect(rc["before"] == before[name][i]["installed"], "%s %s report before=%s, card ran %s"
                   % (name, c["key"], rc["before"], before[name][i]["installed"]))
            expect(rc["staged"] == c["staged"], "%s %s report staged=%s" % (name, c["key"], rc["staged"]))
    expect(rep["totals"]["failed"] == len(FAILED), "report totals: %s" % rep["totals"])

    # ---- the play again: nothing left to do on the hosts it brought through --------
    passed = [n for n in names if n not in FAILED]
    status, out2, err = playbook(inv, os.path.join(WORK, "report-again.json"), limit=",".join(passed))
    expect(status == 0, "the second run ends with %d:\n%s" % (status, err))
    changed2 = sum(s["changed"] for s in out2["stats"].values())
    print("second run: changed %d over %d hosts" % (changed2, len(out2["stats"])))
    expect(changed2 == 0, "second run changed: %s" % {h: s["changed"] for h, s in out2["stats"].items() if s["changed"]})
    expect(sorted(out2["stats"]) == passed, "second run hosts: %s" % sorted(out2["stats"]))
    expect(not ran(out2, "Upgrade the channels"), "second run upgraded %s" % sorted(ran(out2, "Upgrade the channels")))
    for name in passed:
        w = written(journal(homes[name])[len(first[name]):])
        expect(not w, "%s: the second run wrote %s" % (name, w))

    # ---- a failure limit stops the rollout ------------------------------------------
    broken = {"faults": {0: "erase:fail@*"}}
    small = [("m1", [("Q", "q15")], {}, 1), ("m2", [("Q", "q15")], broken, 1),
             ("m3", [("Q", "q15")], broken, 1), ("m4", [("Q", "q16")], {}, 1)]
    small += [("m%d" % i, [("Q", "q15")], {}, 1) for i in range(5, 9)]
    for name, cards, opts, _ in small:
        homes[name] = prepare_host(name, cards, folders, **opts)
    inv2 = os.path.join(WORK, "limit.yml")
    inventory(inv2, small, homes, source)
    report2 = os.path.join(WORK, "limit-report.json")
    # Two failures in the first batch of four are half of it, above the play's 25%.
    status, out3, err = playbook(inv2, report2)
    expect(status != 0, "the stopped rollout ends with %d" % status)
    expect(sorted(out3["stats"]) == ["m1", "m2", "m3", "m4"], "played before the stop: %s" % sorted(out3["stats"]))
    for name in ("m5", "m6", "m7", "m8"):
        expect(not journal(homes[name]), "%s was not touched" % name)
        expect(listing(homes[name])[0]["installed"] == "1.5", "%s still runs 1.5" % name)
    with open(report2) as f:
        rep2 = json.load(f)
    # It holds the failed hosts, and nothing of the batches that never ran.
    listed = {r["host"]: r["outcome"] for r in rep2["hosts"]}
    expect(listed.get("m2") == "failed" and listed.get("m3") == "failed" and
           set(listed) <= {"m1", "m2", "m3", "m4"} and rep2["planned"] == 8,
           "the stopped rollout's report: %s of %s" % (listed, rep2["planned"]))

    # The first run's table, as the play prints it, for whoever reads the log.
    sys.path.insert(0, os.path.join(DEPLOY, "roles", "qvflash", "filter_plugins"))
    import qvflash_report
    print("\n".join(qvflash_report.fleet_table(rep)))
    for name, cards, _, _ in FLEET:
        r = by_host.get(name, {})
        print("%-4s %-28s check=%-5s upgrade=%-5s pending=%-10s after=%-5s %s" % (
            name, ",".join(s for _, s in cards), r.get("check"), r.get("upgrade"), r.get("pending"),
            r.get("checkAfter"), r.get("outcome")))
    if failures:
        print("%d failed expectation(s)" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
