# The fleet report: one summary per host from what qvflash said there (the result
# documents of its upgrades and the list after the play), and the table of all of them.
from __future__ import absolute_import, division, print_function

__metaclass__ = type


def _channel_id(channel):
    return channel.get("instanceId") or channel.get("key")


def _status(value):
    """A status as set_fact may leave it: a number, its text, or none."""
    if value is None or value == "":
        return None
    return int(value)


def host_report(facts):
    """Per channel: the firmware before the play and after it, whether it is staged,
    whether its flash was written or it was restarted, and its end status."""
    runs = facts.get("runs") or []
    listed = facts.get("listed") or []
    channels = {}
    order = []

    def entry(ident, name, key):
        if ident not in channels:
            order.append(ident)
            channels[ident] = {"name": name, "key": key, "before": None, "after": None,
                               "staged": False, "changed": False, "status": None,
                               "text": None}
        return channels[ident]

    for run in runs:
        for c in run.get("channels") or []:
            e = entry(_channel_id(c), c.get("name"), c.get("key"))
            if e["before"] is None:
                e["before"] = c.get("before")
            e["changed"] = e["changed"] or bool(c.get("changed"))
            if c.get("status") is not None:
                e["status"], e["text"], e["staged"] = c["status"], c.get("text"), bool(c.get("staged"))
            elif e["text"] is None:
                e["text"] = c.get("text")
    for c in listed:
        e = entry(_channel_id(c), c.get("name"), c.get("key"))
        if e["before"] is None:
            e["before"] = c.get("installed")
        e["after"] = c.get("installed")
        if e["text"] is None:
            e["text"] = c.get("decision")
        # What the flash holds now decides: after a power cycle nothing is staged any more.
        e["staged"] = bool(c.get("staged"))

    facts = dict(facts)
    for k in ("check", "upgrade", "checkAfter"):
        facts[k] = _status(facts.get(k))
    facts["pending"] = facts.get("pending") or None
    if facts.get("failed"):
        outcome = "failed"
    elif facts.get("checkAfter") is not None:
        outcome = "settled"
    elif facts.get("check") == 0:
        outcome = "up to date"
    else:
        outcome = "pending" if facts.get("pending") else "done"
    report = dict((k, facts.get(k)) for k in ("host", "check", "upgrade", "pending", "checkAfter",
                                            "message"))
    report["outcome"] = outcome
    report["changed"] = any(channels[i]["changed"] for i in order)
    report["channels"] = [channels[i] for i in order]
    return report


def fleet_report(hosts, hostvars):
    """Every host of the play that has a summary so far, in the play's order."""
    reports = []
    for h in hosts:
        try:
            summary = hostvars[h].get("qvflash_host_report")
        except Exception:  # a host the play has not met yet
            summary = None
        if summary:
            reports.append(summary)
    totals = {"hosts": len(reports),
              "changed": sum(1 for r in reports if r["changed"]),
              "failed": sum(1 for r in reports if r["outcome"] == "failed"),
              "channels": sum(len(r["channels"]) for r in reports),
              "channelsChanged": sum(1 for r in reports for c in r["channels"] if c["changed"])}
    return {"hosts": reports, "totals": totals, "planned": len(hosts)}


def fleet_table(report):
    """The report as lines of a table, one per host and channel."""
    head = ("host", "channel", "before", "after", "staged", "changed", "status", "host outcome")
    rows = []
    for r in report["hosts"]:
        outcome = r["outcome"] + (": " + r["message"] if r.get("message") else "")
        if not r["channels"]:
            rows.append((r["host"], "-", "-", "-", "-", "-", "-", outcome))
        for c in r["channels"]:
            status = "-" if c["status"] is None else str(c["status"])
            if c.get("text"):
                status += " " + c["text"]
            rows.append((r["host"], c["name"] or c["key"] or "?", c["before"] or "-",
                         c["after"] or "-", "yes" if c["staged"] else "no",
                         "yes" if c["changed"] else "no", status, outcome))
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    lines = ["  ".join(str(x).ljust(w) for x, w in zip(row, widths)).rstrip()
             for row in [head] + rows]
    t = report["totals"]
    lines.append("%d of %d hosts, %d changed, %d failed; %d channels, %d changed"
                 % (t["hosts"], report["planned"], t["changed"], t["failed"], t["channels"],
                    t["channelsChanged"]))
    return lines


class FilterModule(object):
    def filters(self):
        return {"qvflash_host_report": host_report,
                "qvflash_fleet_report": fleet_report,
                "qvflash_fleet_table": fleet_table}
