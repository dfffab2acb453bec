/*
 * qvcard.sys: an emulated capture card, one root-enumerated device per channel, for
 * running the Windows program over Windows' own device path inside Wine. It answers the
 * cards' private property set on the channel's capture filter with the flash of a NOR
 * chip held in memory and kept in an image file.
 *
 * Each device reads its channel from its "Device Parameters" key, written by
 * qvcards-setup from a card description. Erase and write requests may pend and
 * complete from a work item, as late as the chip would when the description asks for
 * its timing; faults (fail, short answer, hang) of the property requests are counted
 * per channel and request kind. Every request answered is appended to the journal
 * file, one line each, in the simulated platform's format. For tests the device
 * publishes in its parameters whether it has started, its open handles, its starts
 * and its hung requests, and marks a reload that takes the card off the bus.
 *
 * A card runs what it booted until a reload request or a power cycle, across the
 * prefix's ends too: beside its image it keeps what it runs ("ch0.bin.running", the
 * simulated platform's format), written at every boot and read when the device starts.
 *
 * Imports only ntoskrnl.exe and hal.dll: Wine loads anything else as an ordinary DLL.
 */
#include <ntddk.h>

#define IOCTL_KS_PROPERTY 0x002F0003u
#define KSPROPERTY_TYPE_GET 0x1u
#define KSPROPERTY_TYPE_SET 0x2u
#define KSPROPERTY_TYPE_SETSUPPORT 0x100u

#define QV_DEVICE_INFO_BYTES 224u
#define QV_INSTANCE_ID_BYTES 260u
#define QV_FLASH_INFO_BYTES 16u
#define QV_MAX_CHUNK 65536u
#define QV_SECTOR 4096u
#define QV_UPGRADE_OFFSET 4096u
#define QV_HEADER_SIZE 157u
#define QV_SECTION_SIZE 28u
#define QV_MAX_SECTIONS 16u
#define QV_RELOAD_VALUE 10u
#define QV_MAX_RULES 32u
#define QV_MAX_CHANNELS 256u
#define QV_TAG 0x64726143u /* "Card" in a pool dump */
#define QV_STATE_MAX 4096u /* a running state is a few lines */

/* {3A45B930-FF5C-42AA-A5A2-43771B93EBEF} */
static const GUID QvPropertySet = {
    0x3A45B930, 0xFF5C, 0x42AA, {0xA5, 0xA2, 0x43, 0x77, 0x1B, 0x93, 0xEB, 0xEF}};
/* The kernel-streaming categories of a video capture filter. */
static const GUID QvCategoryCapture = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
static const GUID QvCategoryVideo = {
    0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

/* Request kinds, in the order and with the names of the description's fault rules. */
enum {
    OP_OPEN,
    OP_SETSUPPORT,
    OP_INFO,
    OP_FLASHINFO,
    OP_INSTANCEID,
    OP_ERASE,
    OP_READ,
    OP_WRITE,
    OP_RELOAD,
    OP_COUNT,
    OP_UNKNOWN = OP_COUNT
};
static const char* const OpNames[] = {"open",  "setsupport", "info",  "flashinfo", "instanceid",
                                      "erase", "read",       "write", "reload",    "unknown"};

enum { FAULT_FAIL, FAULT_SHORT, FAULT_HANG };

/* One fault rule as qvcards-setup stores it: the request kind, the fault, and the
 * 1-based occurrence it meets (0: every one). */
typedef struct {
    ULONG op;
    ULONG kind;
    ULONG nth;
} RULE;

/* What a pended request still needs once the caller's buffers are out of reach. */
typedef struct {
    ULONG op;
    BOOLEAN range;    /* address and length belong in the journal */
    BOOLEAN answered; /* done already, only its completion waits: status, information */
    ULONG address;
    ULONG length;
    ULONG fault; /* FAULT_FAIL, or ~0u for none */
    NTSTATUS status;
    ULONG information;
    UCHAR data[1];
} PENDED;

/* Where the running firmware came from, with the names of the running state's Boot. */
enum { BOOT_CONFIGURED, BOOT_FACTORY, BOOT_UPGRADE, BOOT_COUNT };
static const char* const BootNames[] = {"configured", "factory", "upgrade"};

/* Which requests pend, as the description's Pending key says. */
enum { PEND_NONE, PEND_CHANGES, PEND_ALL };

/* The video interface, as the description's VideoAlias key says: none, enabled,
 * removed (the test setupapi.dll reports it so), or registered and never enabled. */
enum { ALIAS_NONE, ALIAS_ACTIVE, ALIAS_REMOVED, ALIAS_NO_FLAGS };

/* A typical SPI NOR chip, as the simulated card's timing model: bytes per second. */
#define QV_ERASE_RATE (400u * 1024u)
#define QV_PROGRAM_RATE (1536u * 1024u)
#define QV_READ_RATE (50u * 1024u * 1024u)

typedef struct {
    DEVICE_OBJECT* self;
    DEVICE_OBJECT* pdo;
    DEVICE_OBJECT* lower;
    ULONG channel;

    USHORT productId;
    UCHAR hardwareRev;
    UCHAR hardwareVariant;
    USHORT driverBuild;
    USHORT driverVersion;
    UCHAR boardIndex;
    UCHAR channelIndex;
    char deviceName[144];
    USHORT firmwareMajor; /* what runs when no header copy is bootable */
    USHORT firmwareMinor;
    ULONG videoAlias;
    BOOLEAN otherMaker;
    BOOLEAN timing;
    ULONG pendMode;
    ULONG ruleCount;
    RULE rules[QV_MAX_RULES];
    WCHAR instanceId[QV_INSTANCE_ID_BYTES / 2];

    ULONG flashBase;
    ULONG flashSize;
    UCHAR* flash;
    UNICODE_STRING image;   /* empty: the flash lives in memory only */
    UNICODE_STRING journal; /* empty: no journal */
    HANDLE parameters;      /* the device's parameters key */

    USHORT runningMajor;
    USHORT runningMinor;
    ULONG runningBoot;
    UNICODE_STRING state; /* the running state beside the image; empty without one */
    UNICODE_STRING captureLink;
    UNICODE_STRING videoLink;

    KSPIN_LOCK lock;
    LIST_ENTRY queue; /* pended erases and writes, in order */
    LIST_ENTRY hung;  /* requests that complete only when cancelled */
    PIO_WORKITEM worker;
    BOOLEAN workerQueued;
    KEVENT idle; /* signalled while no work item is queued or running */
    LONG opens;
    BOOLEAN dirty;
    BOOLEAN removed;
} CARD;

/* Fault counters outlive a device's restart, as the card itself does; so do the
 * counts a test reads: of its starts, and of its requests held by a hang rule. */
static ULONG64 Counts[QV_MAX_CHANNELS][OP_COUNT];
static ULONG Starts[QV_MAX_CHANNELS];
static LONG Hangs[QV_MAX_CHANNELS];
static FAST_MUTEX JournalLock;
static FAST_MUTEX StateLock;

static DRIVER_DISPATCH DispatchCreate, DispatchClose, DispatchCleanup, DispatchControl, DispatchPnp;
static DRIVER_ADD_DEVICE AddDevice;
static DRIVER_UNLOAD Unload;
static DRIVER_CANCEL CancelRequest;
static IO_WORKITEM_ROUTINE Worker;

/* ---- small helpers ---- */

static ULONG Read16(const UCHAR* p) {
    return (ULONG)p[0] | (ULONG)p[1] << 8;
}
static ULONG Read32(const UCHAR* p) {
    return Read16(p) | Read16(p + 2) << 16;
}

static BOOLEAN Contains(const CARD* c, ULONG address, ULONG length) {
    return address >= c->flashBase && length <= c->flashSize &&
           address - c->flashBase <= c->flashSize - length;
}

/* A line of the journal, built by hand: the kernel's formatters are no import of ours. */
typedef struct {
    char text[256];
    size_t length;
} LINE;

static void Append(LINE* l, const char* s) {
    while (*s && l->length + 1 < sizeof l->text)
        l->text[l->length++] = *s++;
    l->text[l->length] = 0;
}

static void AppendNumber(LINE* l, ULONG value, ULONG base) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value);
    while (n > 0 && l->length + 1 < sizeof l->text)
        l->text[l->length++] = digits[--n];
    l->text[l->length] = 0;
}

/* "0x0102", as the simulated platform writes a product id. */
static void AppendHex4(LINE* l, ULONG value) {
    char digits[7];
    int i;
    digits[0] = '0';
    digits[1] = 'x';
    for (i = 0; i < 4; ++i)
        digits[2 + i] = "0123456789ABCDEF"[(value >> (12 - 4 * i)) & 0xF];
    digits[6] = 0;
    Append(l, digits);
}

/* Appends one line to the journal: ch=N op=NAME [addr=0x...] [len=N] ok=1|0. */
static void Record(CARD* c, ULONG op, BOOLEAN hasRange, ULONG address, ULONG length, BOOLEAN ok) {
    LINE line = {{0}, 0};
    OBJECT_ATTRIBUTES attrs;
    IO_STATUS_BLOCK io;
    HANDLE file;
    if (c->journal.Length == 0)
        return;
    Append(&line, "ch=");
    AppendNumber(&line, c->channel, 10);
    Append(&line, " op=");
    Append(&line, OpNames[op]);
    if (hasRange) {
        Append(&line, " addr=0x");
        AppendNumber(&line, address, 16);
        Append(&line, " len=");
        AppendNumber(&line, length, 10);
    }
    Append(&line, ok ? " ok=1\n" : " ok=0\n");
    InitializeObjectAttributes(&attrs, &c->journal, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    ExAcquireFastMutex(&JournalLock);
    if (NT_SUCCESS(ZwCreateFile(&file, FILE_APPEND_DATA | SYNCHRONIZE, &attrs, &io, NULL,
                                FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                FILE_OPEN_IF,
                                FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0))) {
        ZwWriteFile(file, NULL, NULL, NULL, &io, line.text, (ULONG)line.length, NULL, NULL);
        ZwClose(file);
    }
    ExReleaseFastMutex(&JournalLock);
}

/* Counts one request of `op` and returns the fault it meets, or ~0u. */
static ULONG NextFault(CARD* c, ULONG op) {
    ULONG64 n;
    ULONG i;
    if (c->channel >= QV_MAX_CHANNELS)
        return ~0u;
    n = ++Counts[c->channel][op];
    for (i = 0; i < c->ruleCount; ++i)
        if (c->rules[i].op == op && (c->rules[i].nth == 0 || c->rules[i].nth == n))
            return c->rules[i].kind;
    return ~0u;
}

/* ---- the flash and the boot ---- */

static NTSTATUS OpenImage(CARD* c, ACCESS_MASK access, ULONG disposition, HANDLE* file) {
    OBJECT_ATTRIBUTES attrs;
    IO_STATUS_BLOCK io;
    InitializeObjectAttributes(&attrs, &c->image, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    return ZwCreateFile(file, access | SYNCHRONIZE, &attrs, &io, NULL, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ, disposition,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
}

static void SaveImage(CARD* c) {
    HANDLE file;
    IO_STATUS_BLOCK io;
    LARGE_INTEGER zero;
    if (!c->dirty || c->image.Length == 0)
        return;
    zero.QuadPart = 0;
    if (!NT_SUCCESS(OpenImage(c, GENERIC_WRITE, FILE_OVERWRITE_IF, &file)))
        return;
    if (NT_SUCCESS(ZwWriteFile(file, NULL, NULL, NULL, &io, c->flash, c->flashSize, &zero, NULL)))
        c->dirty = FALSE;
    ZwClose(file);
}

/* The image holds the flash from its base on; a missing or short file reads as erased
 * bytes, and is written out at once so that it exists from the start. */
static NTSTATUS LoadImage(CARD* c) {
    HANDLE file;
    IO_STATUS_BLOCK io;
    LARGE_INTEGER zero;
    NTSTATUS status;
    RtlFillMemory(c->flash, c->flashSize, 0xFF);
    if (c->image.Length == 0)
        return STATUS_SUCCESS;
    zero.QuadPart = 0;
    status = OpenImage(c, GENERIC_READ, FILE_OPEN, &file);
    if (NT_SUCCESS(status)) {
        io.Information = 0;
        status = ZwReadFile(file, NULL, NULL, NULL, &io, c->flash, c->flashSize, &zero, NULL);
        ZwClose(file);
        if (status == STATUS_END_OF_FILE)
            io.Information = 0;
        else if (!NT_SUCCESS(status))
            return status;
        if (io.Information < c->flashSize) {
            RtlFillMemory(c->flash + io.Information, c->flashSize - io.Information, 0xFF);
            c->dirty = TRUE;
        }
    } else {
        c->dirty = TRUE;
    }
    SaveImage(c);
    return STATUS_SUCCESS;
}

/* Whether the header copy at `address` is one the card's boot loader starts from. */
static BOOLEAN Bootable(const CARD* c, ULONG address) {
    const UCHAR* h;
    ULONG count, size, sum = 0, i;
    if (!Contains(c, address, QV_HEADER_SIZE))
        return FALSE;
    h = c->flash + (address - c->flashBase);
    count = h[156];
    size = Read16(h + 10);
    if (h[0] != 'Q' || h[1] != 'V' || h[2] != 'F' || h[3] != 'H' || count > QV_MAX_SECTIONS ||
        size != QV_HEADER_SIZE + QV_SECTION_SIZE * count || !Contains(c, address, size))
        return FALSE;
    for (i = 8; i < size; ++i)
        sum += h[i];
    return sum == Read32(h + 4) && Read16(h + 12) == c->productId && h[15] == c->hardwareVariant;
}

/* The upgrade region's copy first, then the factory region's, else the described firmware. */
static void Boot(CARD* c) {
    ULONG addresses[2], i;
    addresses[0] = c->flashBase + QV_UPGRADE_OFFSET;
    addresses[1] = c->flashBase;
    for (i = 0; i < 2; ++i)
        if ((i == 1 || c->flashSize > QV_UPGRADE_OFFSET) && Bootable(c, addresses[i])) {
            const UCHAR* h = c->flash + (addresses[i] - c->flashBase);
            c->runningMinor = (USHORT)Read16(h + 16);
            c->runningMajor = (USHORT)Read16(h + 18);
            c->runningBoot = i == 0 ? BOOT_UPGRADE : BOOT_FACTORY;
            return;
        }
    c->runningMajor = c->firmwareMajor;
    c->runningMinor = c->firmwareMinor;
    c->runningBoot = BOOT_CONFIGURED;
}

/* ---- the running state kept beside the image ---- */

static NTSTATUS OpenState(CARD* c, ACCESS_MASK access, ULONG disposition, HANDLE* file) {
    OBJECT_ATTRIBUTES attrs;
    IO_STATUS_BLOCK io;
    InitializeObjectAttributes(&attrs, &c->state, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    return ZwCreateFile(file, access | SYNCHRONIZE, &attrs, &io, NULL, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ, disposition,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
}

/* Writes what the card runs, as the simulated platform does; at passive level, with
 * the values taken under the card's lock. */
static void KeepRunning(CARD* c, USHORT major, USHORT minor, ULONG boot) {
    LINE text = {{0}, 0};
    HANDLE file;
    IO_STATUS_BLOCK io;
    LARGE_INTEGER zero;
    if (c->state.Length == 0)
        return;
    Append(&text,
           "; What the card of this flash image runs until a reload request or a\n"
           "; power cycle (wine-cards --power-cycle). Removed, the card boots from its flash.\n");
    Append(&text, "ProductId=");
    AppendHex4(&text, c->productId);
    Append(&text, "\nHardwareVariant=");
    AppendNumber(&text, c->hardwareVariant, 10);
    Append(&text, "\nFirmware=");
    AppendNumber(&text, major, 10);
    Append(&text, ".");
    AppendNumber(&text, minor, 10);
    Append(&text, "\nBoot=");
    Append(&text, BootNames[boot]);
    Append(&text, "\n");
    zero.QuadPart = 0;
    ExAcquireFastMutex(&StateLock);
    if (NT_SUCCESS(OpenState(c, GENERIC_WRITE, FILE_OVERWRITE_IF, &file))) {
        ZwWriteFile(file, NULL, NULL, NULL, &io, text.text, (ULONG)text.length, &zero, NULL);
        ZwClose(file);
    }
    ExReleaseFastMutex(&StateLock);
}

/* A field of a line, without the blanks around it. */
typedef struct {
    const char* p;
    ULONG n;
} FIELD;

static FIELD Trim(const char* p, ULONG n) {
    FIELD f;
    while (n > 0 && (*p == ' ' || *p == '\t' || *p == '\r'))
        ++p, --n;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\r'))
        --n;
    f.p = p;
    f.n = n;
    return f;
}

static BOOLEAN SameWord(FIELD f, const char* word) {
    ULONG i;
    for (i = 0; i < f.n; ++i) {
        char a = f.p[i], b = word[i];
        if (b == 0)
            return FALSE;
        if (a >= 'A' && a <= 'Z')
            a = (char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = (char)(b - 'A' + 'a');
        if (a != b)
            return FALSE;
    }
    return word[f.n] == 0;
}

/* A decimal number, or hexadecimal after 0x, up to `max`. */
static BOOLEAN Number(FIELD f, ULONG max, ULONG* out) {
    ULONG base = 10, value = 0, i = 0;
    if (f.n > 2 && f.p[0] == '0' && (f.p[1] == 'x' || f.p[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == f.n)
        return FALSE;
    for (; i < f.n; ++i) {
        char ch = f.p[i];
        ULONG d = ch >= '0' && ch <= '9'                 ? (ULONG)(ch - '0')
                  : base == 16 && ch >= 'a' && ch <= 'f' ? (ULONG)(ch - 'a' + 10)
                  : base == 16 && ch >= 'A' && ch <= 'F' ? (ULONG)(ch - 'A' + 10)
                                                         : 16;
        if (d >= base || value > (max - d) / base)
            return FALSE;
        value = value * base + d;
    }
    *out = value;
    return TRUE;
}

/* One line "Key=value" of a running state into the card; FALSE when it is none, when a
 * key comes twice or when the state is another card's. */
static BOOLEAN StateLine(CARD* c, FIELD line, ULONG* seen) {
    static const char* const keys[] = {"ProductId", "HardwareVariant", "Firmware", "Boot"};
    FIELD key, value;
    ULONG eq, k, n, dot;
    for (eq = 0; eq < line.n && line.p[eq] != '='; ++eq)
        ;
    if (eq == line.n)
        return FALSE;
    key = Trim(line.p, eq);
    value = Trim(line.p + eq + 1, line.n - eq - 1);
    for (k = 0; k < 4 && !SameWord(key, keys[k]); ++k)
        ;
    if (k == 4 || (*seen & (1u << k)))
        return FALSE;
    *seen |= 1u << k;
    switch (k) {
    case 0:
        return Number(value, 0xFFFF, &n) && n == c->productId;
    case 1:
        return Number(value, 0xFF, &n) && n == c->hardwareVariant;
    case 2: {
        FIELD major, minor;
        ULONG a, b;
        for (dot = 0; dot < value.n && value.p[dot] != '.'; ++dot)
            ;
        major.p = value.p;
        major.n = dot;
        minor.p = value.p + dot + 1;
        minor.n = dot < value.n ? value.n - dot - 1 : 0;
        /* digits only, as the simulated platform reads a version */
        if (dot == value.n || (major.n > 1 && (major.p[1] == 'x' || major.p[1] == 'X')) ||
            (minor.n > 1 && (minor.p[1] == 'x' || minor.p[1] == 'X')) ||
            !Number(major, 0xFFFF, &a) || !Number(minor, 0xFFFF, &b))
            return FALSE;
        c->runningMajor = (USHORT)a;
        c->runningMinor = (USHORT)b;
        return TRUE;
    }
    default:
        for (n = 0; n < BOOT_COUNT; ++n)
            if (SameWord(value, BootNames[n])) {
                c->runningBoot = n;
                return TRUE;
            }
        return FALSE;
    }
}

/* Reads the kept running state into the card. *kept stays FALSE when there is none; a
 * damaged state, or another card's, is refused as qvcards-setup refuses it, naming the
 * line: the device does not start. */
static NTSTATUS LoadRunning(CARD* c, BOOLEAN* kept) {
    HANDLE file;
    IO_STATUS_BLOCK io;
    LARGE_INTEGER zero;
    NTSTATUS status;
    char* text;
    ULONG length, at = 0, seen = 0;
    *kept = FALSE;
    if (c->state.Length == 0)
        return STATUS_SUCCESS;
    status = OpenState(c, GENERIC_READ, FILE_OPEN, &file);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND)
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
        return status;
    text = ExAllocatePoolWithTag(PagedPool, QV_STATE_MAX + 1, QV_TAG);
    if (text == NULL) {
        ZwClose(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    zero.QuadPart = 0;
    io.Information = 0;
    status = ZwReadFile(file, NULL, NULL, NULL, &io, text, QV_STATE_MAX + 1, &zero, NULL);
    ZwClose(file);
    length = status == STATUS_END_OF_FILE ? 0 : (ULONG)io.Information;
    if (status == STATUS_END_OF_FILE)
        status = STATUS_SUCCESS;
    if (NT_SUCCESS(status) && length > QV_STATE_MAX)
        status = STATUS_FILE_CORRUPT_ERROR;
    while (NT_SUCCESS(status) && at < length) {
        ULONG end = at;
        FIELD line;
        while (end < length && text[end] != '\n')
            ++end;
        line = Trim(text + at, end - at);
        if (line.n > 0 && line.p[0] != ';' && !StateLine(c, line, &seen))
            status = STATUS_FILE_CORRUPT_ERROR;
        at = end + 1;
    }
    ExFreePoolWithTag(text, QV_TAG);
    if (NT_SUCCESS(status) && seen != 0xF)
        status = STATUS_FILE_CORRUPT_ERROR;
    *kept = NT_SUCCESS(status);
    return status;
}

/* The 4 KiB sectors a range touches, as offsets into the flash. */
static void SectorSpan(const CARD* c, ULONG address, ULONG length, ULONG* first, ULONG* end) {
    *first = (address - c->flashBase) / QV_SECTOR * QV_SECTOR;
    *end = (address - c->flashBase + length + QV_SECTOR - 1) / QV_SECTOR * QV_SECTOR;
    if (*end > c->flashSize)
        *end = c->flashSize;
}

/* Erases every 4 KiB sector the range touches. */
static void Erase(CARD* c, ULONG address, ULONG length) {
    ULONG first, end;
    SectorSpan(c, address, length, &first, &end);
    RtlFillMemory(c->flash + first, end - first, 0xFF);
    c->dirty = TRUE;
}

/* NOR programming: a write can only clear bits. */
static void Program(CARD* c, ULONG address, const UCHAR* data, ULONG length) {
    UCHAR* p = c->flash + (address - c->flashBase);
    ULONG i;
    for (i = 0; i < length; ++i)
        p[i] &= data[i];
    c->dirty = TRUE;
}

/* ---- configuration from the device's parameters ---- */

typedef struct {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR more[1024];
} VALUE;

/* The value's bytes, past the fixed part (which declares only one). */
static const UCHAR* Data(const VALUE* v) {
    return (const UCHAR*)v + FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
}

static BOOLEAN QueryValue(HANDLE key, const WCHAR* name, VALUE* v) {
    UNICODE_STRING n;
    ULONG size;
    RtlInitUnicodeString(&n, name);
    return NT_SUCCESS(ZwQueryValueKey(key, &n, KeyValuePartialInformation, v, sizeof *v, &size));
}

static ULONG QueryDword(HANDLE key, const WCHAR* name, ULONG otherwise) {
    VALUE v;
    if (QueryValue(key, name, &v) && v.info.Type == REG_DWORD && v.info.DataLength == 4)
        return Read32(Data(&v));
    return otherwise;
}

/* A REG_SZ value into a fresh counted string; empty when absent. */
static BOOLEAN QueryString(HANDLE key, const WCHAR* name, UNICODE_STRING* out) {
    VALUE v;
    ULONG length;
    RtlZeroMemory(out, sizeof *out);
    if (!QueryValue(key, name, &v) || v.info.Type != REG_SZ)
        return TRUE;
    length = v.info.DataLength;
    while (length >= 2 && Data(&v)[length - 1] == 0 && Data(&v)[length - 2] == 0)
        length -= 2;
    if (length == 0)
        return TRUE;
    out->Buffer = ExAllocatePoolWithTag(NonPagedPool, length, QV_TAG);
    if (out->Buffer == NULL)
        return FALSE;
    RtlCopyMemory(out->Buffer, Data(&v), length);
    out->Length = out->MaximumLength = (USHORT)length;
    return TRUE;
}

static NTSTATUS Configure(CARD* c) {
    HANDLE key;
    VALUE v;
    ULONG version, length;
    BOOLEAN kept, powerCycled;
    /* kept open: opening it takes Wine a device information set each time */
    NTSTATUS status =
        IoOpenDeviceRegistryKey(c->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_WRITE, &key);
    if (!NT_SUCCESS(status))
        return status;
    c->parameters = key;
    c->channel = QueryDword(key, L"Channel", 0);
    c->productId = (USHORT)QueryDword(key, L"ProductId", 0);
    c->hardwareRev = (UCHAR)QueryDword(key, L"HardwareRev", 0);
    c->hardwareVariant = (UCHAR)QueryDword(key, L"HardwareVariant", 0);
    c->driverVersion = (USHORT)QueryDword(key, L"DriverVersion", 0);
    c->driverBuild = (USHORT)QueryDword(key, L"DriverBuild", 0);
    c->boardIndex = (UCHAR)QueryDword(key, L"BoardIndex", 0);
    c->channelIndex = (UCHAR)QueryDword(key, L"ChannelIndex", 0);
    version = QueryDword(key, L"Firmware", 0);
    c->firmwareMajor = (USHORT)(version >> 16);
    c->firmwareMinor = (USHORT)version;
    c->videoAlias = QueryDword(key, L"VideoAlias", ALIAS_ACTIVE);
    c->timing = QueryDword(key, L"Timing", 0) != 0;
    c->otherMaker = QueryDword(key, L"OtherMaker", 0) != 0;
    c->pendMode = QueryDword(key, L"Pending", PEND_NONE);
    c->flashBase = QueryDword(key, L"FlashBase", 0);
    c->flashSize = QueryDword(key, L"FlashSize", QV_SECTOR);
    if (QueryValue(key, L"DeviceName", &v) && v.info.Type == REG_BINARY) {
        length =
            v.info.DataLength < sizeof c->deviceName ? v.info.DataLength : sizeof c->deviceName - 1;
        RtlCopyMemory(c->deviceName, Data(&v), length);
    }
    if (QueryValue(key, L"InstanceId", &v) && v.info.Type == REG_SZ) {
        length =
            v.info.DataLength < sizeof c->instanceId ? v.info.DataLength : sizeof c->instanceId;
        RtlCopyMemory(c->instanceId, Data(&v), length);
    }
    if (QueryValue(key, L"Faults", &v) && v.info.Type == REG_BINARY) {
        c->ruleCount = v.info.DataLength / sizeof(RULE);
        if (c->ruleCount > QV_MAX_RULES)
            c->ruleCount = QV_MAX_RULES;
        RtlCopyMemory(c->rules, Data(&v), c->ruleCount * sizeof(RULE));
    }
    if (!QueryString(key, L"FlashImage", &c->image) || !QueryString(key, L"Journal", &c->journal))
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status))
        return status;
    if (c->flashSize == 0 || c->flashSize % QV_SECTOR != 0)
        return STATUS_INVALID_PARAMETER;
    c->flash = ExAllocatePoolWithTag(NonPagedPool, c->flashSize, QV_TAG);
    if (c->flash == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (c->image.Length != 0) {
        static const WCHAR suffix[] = L".running";
        USHORT size = (USHORT)(c->image.Length + sizeof suffix - sizeof(WCHAR));
        c->state.Buffer = ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG);
        if (c->state.Buffer == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        c->state.MaximumLength = size;
        RtlCopyUnicodeString(&c->state, &c->image);
        RtlAppendUnicodeToString(&c->state, suffix);
    }
    /* A power cycle (qvcards-setup power-cycle) marks the card while the prefix runs;
     * the mark goes only once the new state is written, so a prefix ended on the way
     * boots the card from its flash at the next start all the same. */
    powerCycled = QueryDword(key, L"PowerCycle", 0) != 0;
    status = LoadImage(c);
    kept = FALSE;
    if (NT_SUCCESS(status) && !powerCycled)
        status = LoadRunning(c, &kept);
    /* Nothing kept: the card boots from its flash, and keeps that from now on. */
    if (NT_SUCCESS(status) && !kept) {
        Boot(c);
        KeepRunning(c, c->runningMajor, c->runningMinor, c->runningBoot);
    }
    if (NT_SUCCESS(status) && powerCycled) {
        UNICODE_STRING mark;
        RtlInitUnicodeString(&mark, L"PowerCycle");
        ZwDeleteValueKey(key, &mark);
    }
    return status;
}

/* Tells the test harness's device installer what it needs: whether the device has
 * started, and whether a handle is open (Windows cannot stop such a device). */
static void Publish(CARD* c, const WCHAR* name, ULONG value) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    ZwSetValueKey(c->parameters, &n, 0, REG_DWORD, &value, sizeof value);
}

static void FreeCard(CARD* c) {
    if (c->parameters)
        ZwClose(c->parameters);
    if (c->flash)
        ExFreePoolWithTag(c->flash, QV_TAG);
    if (c->image.Buffer)
        ExFreePoolWithTag(c->image.Buffer, QV_TAG);
    if (c->journal.Buffer)
        ExFreePoolWithTag(c->journal.Buffer, QV_TAG);
    if (c->state.Buffer)
        ExFreePoolWithTag(c->state.Buffer, QV_TAG);
    RtlFreeUnicodeString(&c->captureLink);
    RtlFreeUnicodeString(&c->videoLink);
    if (c->worker)
        IoFreeWorkItem(c->worker);
}

/* ---- requests ---- */

static NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Executes an erase or a write, already checked, under the card's lock. */
static void ExecuteChange(CARD* c, ULONG op, ULONG address, ULONG length, const UCHAR* data) {
    if (op == OP_ERASE)
        Erase(c, address, length);
    else
        Program(c, address, data, length);
}

/* Puts a request on a list with the cancel routine set; false when it was cancelled
 * already (then completed here). */
static BOOLEAN Park(CARD* c, IRP* irp, LIST_ENTRY* list) {
    KIRQL irql;
    KeAcquireSpinLock(&c->lock, &irql);
    IoSetCancelRoutine(irp, CancelRequest);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        KeReleaseSpinLock(&c->lock, irql);
        return FALSE;
    }
    IoMarkIrpPending(irp);
    InsertTailList(list, &irp->Tail.Overlay.ListEntry);
    if (list == &c->queue && !c->workerQueued) {
        c->workerQueued = TRUE;
        KeClearEvent(&c->idle);
        IoQueueWorkItem(c->worker, Worker, DelayedWorkQueue, c);
    }
    KeReleaseSpinLock(&c->lock, irql);
    return TRUE;
}

static void CancelRequest(DEVICE_OBJECT* device, IRP* irp) {
    CARD* c = device->DeviceExtension;
    PENDED* p = irp->Tail.Overlay.DriverContext[0];
    KIRQL irql;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&c->lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&c->lock, irql);
    if (p) {
        Record(c, p->op, p->range, p->address, p->length, FALSE);
        ExFreePoolWithTag(p, QV_TAG);
    }
    Complete(irp, STATUS_CANCELLED, 0);
}

/* How long the chip works on a pended request with a range, in 100 ns units, when
 * the description asks for its timing. */
static LONGLONG Duration(const CARD* c, const PENDED* p) {
    ULONG first, end;
    if (!c->timing || !p->range)
        return 0;
    if (p->op == OP_ERASE) {
        SectorSpan(c, p->address, p->length, &first, &end);
        return (LONGLONG)(end - first) * 10000000 / QV_ERASE_RATE;
    }
    return (LONGLONG)p->length * 10000000 / (p->op == OP_WRITE ? QV_PROGRAM_RATE : QV_READ_RATE);
}

/* Completes the pended erases and writes in order, a little later than asked, and as
 * late as the chip would with timing. A request being worked on is no longer
 * cancellable: it ends as it would. */
static void Worker(DEVICE_OBJECT* device, void* context) {
    CARD* c = context;
    LARGE_INTEGER delay, busy;
    KIRQL irql;
    (void)device;
    delay.QuadPart = -20000; /* 2 ms */
    for (;;) {
        IRP* irp;
        PENDED* p;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG_PTR information = 0;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeAcquireSpinLock(&c->lock, &irql);
        if (IsListEmpty(&c->queue)) {
            c->workerQueued = FALSE;
            KeSetEvent(&c->idle, IO_NO_INCREMENT, FALSE);
            KeReleaseSpinLock(&c->lock, irql);
            return;
        }
        irp = CONTAINING_RECORD(RemoveHeadList(&c->queue), IRP, Tail.Overlay.ListEntry);
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            KeReleaseSpinLock(&c->lock, irql); /* the cancel routine completes it */
            continue;
        }
        p = irp->Tail.Overlay.DriverContext[0];
        busy.QuadPart = -Duration(c, p);
        if (busy.QuadPart != 0) {
            KeReleaseSpinLock(&c->lock, irql);
            KeDelayExecutionThread(KernelMode, FALSE, &busy);
            KeAcquireSpinLock(&c->lock, &irql);
        }
        if (p->answered) {
            KeReleaseSpinLock(&c->lock, irql);
            status = p->status;
            information = p->information;
            ExFreePoolWithTag(p, QV_TAG);
            Complete(irp, status, information);
            continue;
        }
        if (c->removed)
            status = STATUS_NO_SUCH_DEVICE;
        else if (p->fault == FAULT_FAIL)
            status = STATUS_IO_DEVICE_ERROR;
        else {
            ExecuteChange(c, p->op, p->address, p->length, p->data);
            information = p->op == OP_ERASE ? 8 : p->length;
        }
        KeReleaseSpinLock(&c->lock, irql);
        Record(c, p->op, TRUE, p->address, p->length, NT_SUCCESS(status));
        ExFreePoolWithTag(p, QV_TAG);
        Complete(irp, status, information);
    }
}

/* Completes every parked request with `status`; only those of `file` when it is given. */
static void Flush(CARD* c, FILE_OBJECT* file, NTSTATUS status) {
    LIST_ENTRY *lists[2], done, *entry;
    KIRQL irql;
    ULONG i;
    lists[0] = &c->queue;
    lists[1] = &c->hung;
    InitializeListHead(&done);
    KeAcquireSpinLock(&c->lock, &irql);
    for (i = 0; i < 2; ++i)
        for (entry = lists[i]->Flink; entry != lists[i];) {
            IRP* irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
            entry = entry->Flink;
            if (file && IoGetCurrentIrpStackLocation(irp)->FileObject != file)
                continue;
            if (IoSetCancelRoutine(irp, NULL) == NULL)
                continue; /* being cancelled */
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
        }
    KeReleaseSpinLock(&c->lock, irql);
    while (!IsListEmpty(&done)) {
        IRP* irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        PENDED* p = irp->Tail.Overlay.DriverContext[0];
        if (p) {
            Record(c, p->op, p->range, p->address, p->length, FALSE);
            ExFreePoolWithTag(p, QV_TAG);
        }
        Complete(irp, status, 0);
    }
}

/* A request answered: completed now, or a little later when every request pends. */
static NTSTATUS Answer(CARD* c, IRP* irp, ULONG op, BOOLEAN range, ULONG address, ULONG length,
                       ULONG information) {
    PENDED* p;
    Record(c, op, range, address, length, TRUE);
    if (c->pendMode != PEND_ALL)
        return Complete(irp, STATUS_SUCCESS, information);
    p = ExAllocatePoolWithTag(NonPagedPool, sizeof(PENDED), QV_TAG);
    if (p == NULL)
        return Complete(irp, STATUS_SUCCESS, information);
    RtlZeroMemory(p, sizeof *p);
    p->op = op;
    p->range = range;
    p->answered = TRUE;
    p->address = address;
    p->length = length;
    p->information = information;
    irp->Tail.Overlay.DriverContext[0] = p;
    if (Park(c, irp, &c->queue))
        return STATUS_PENDING;
    ExFreePoolWithTag(p, QV_TAG);
    return Complete(irp, STATUS_CANCELLED, 0);
}

/* A GET of a fixed-size value: `short` answers half of it. */
static NTSTATUS ReturnValue(CARD* c, IRP* irp, ULONG op, const void* value, ULONG size,
                            ULONG outLength, ULONG fault) {
    ULONG n = fault == FAULT_SHORT ? size / 2 : size;
    if (outLength < size || irp->UserBuffer == NULL) {
        Record(c, op, FALSE, 0, 0, FALSE);
        return Complete(irp, outLength < size ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_PARAMETER,
                        0);
    }
    RtlCopyMemory(irp->UserBuffer, value, n);
    return Answer(c, irp, op, FALSE, 0, 0, n);
}

static ULONG Classify(ULONG id, ULONG flags) {
    if (flags == KSPROPERTY_TYPE_SETSUPPORT)
        return OP_SETSUPPORT;
    if (flags == KSPROPERTY_TYPE_GET)
        return id == 0   ? OP_INFO
               : id == 4 ? OP_INSTANCEID
               : id == 5 ? OP_FLASHINFO
               : id == 7 ? OP_READ
                         : OP_UNKNOWN;
    if (flags == KSPROPERTY_TYPE_SET)
        return id == 6 ? OP_ERASE : id == 7 ? OP_WRITE : id == 9 ? OP_RELOAD : OP_UNKNOWN;
    return OP_UNKNOWN;
}

static NTSTATUS DispatchControl(DEVICE_OBJECT* device, IRP* irp) {
    CARD* c = device->DeviceExtension;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const UCHAR* in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    UCHAR* out = irp->UserBuffer;
    UCHAR request[28];
    ULONG op, address = 0, length = 0, fault, wanted;
    BOOLEAN data;
    KIRQL irql;

    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KS_PROPERTY)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (c->removed)
        return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    if (in == NULL || inLength < 24) {
        Record(c, OP_UNKNOWN, FALSE, 0, 0, FALSE);
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    RtlCopyMemory(request, in, inLength < sizeof request ? inLength : sizeof request);
    op = Classify(Read32(request + 16), Read32(request + 20));
    if (c->otherMaker || RtlCompareMemory(request, &QvPropertySet, sizeof(GUID)) != sizeof(GUID)) {
        Record(c, op, FALSE, 0, 0, FALSE);
        return Complete(irp, STATUS_PROPSET_NOT_FOUND, 0);
    }
    if (op == OP_UNKNOWN) {
        Record(c, op, FALSE, 0, 0, FALSE);
        return Complete(irp, STATUS_NOT_FOUND, 0);
    }
    data = op == OP_READ || op == OP_WRITE;
    if (inLength != (data ? 28u : 24u)) {
        Record(c, op, FALSE, 0, 0, FALSE);
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (data) {
        address = Read32(request + 24);
        length = outLength;
    } else if (op == OP_ERASE && out != NULL && outLength == 8) {
        address = Read32(out);
        length = Read32(out + 4);
    }

    fault = NextFault(c, op);
    if (fault == FAULT_HANG) {
        /* kept for the journal line of its end */
        PENDED* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(PENDED), QV_TAG);
        if (p != NULL) {
            RtlZeroMemory(p, sizeof *p);
            p->op = op;
            p->range = data || op == OP_ERASE;
            p->address = address;
            p->length = length;
        }
        irp->Tail.Overlay.DriverContext[0] = p;
        if (Park(c, irp, &c->hung)) {
            if (c->channel < QV_MAX_CHANNELS)
                Publish(c, L"Hangs", (ULONG)InterlockedIncrement(&Hangs[c->channel]));
            return STATUS_PENDING;
        }
        if (p != NULL)
            ExFreePoolWithTag(p, QV_TAG);
        Record(c, op, data || op == OP_ERASE, address, length, FALSE);
        return Complete(irp, STATUS_CANCELLED, 0);
    }
    if (fault == FAULT_FAIL) {
        Record(c, op, data || op == OP_ERASE, address, length, FALSE);
        return Complete(irp, STATUS_IO_DEVICE_ERROR, 0);
    }

    switch (op) {
    case OP_SETSUPPORT:
        Record(c, op, FALSE, 0, 0, TRUE);
        /* a driver may answer the query as a GET without buffer: "more data" */
        return Complete(irp, fault == FAULT_SHORT ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, 0);
    case OP_INFO: {
        UCHAR info[QV_DEVICE_INFO_BYTES];
        RtlZeroMemory(info, sizeof info);
        info[2] = (UCHAR)c->productId;
        info[3] = (UCHAR)(c->productId >> 8);
        info[4] = c->hardwareRev;
        info[5] = c->hardwareVariant;
        KeAcquireSpinLock(&c->lock, &irql);
        info[6] = (UCHAR)c->runningMinor;
        info[7] = (UCHAR)(c->runningMinor >> 8);
        info[8] = (UCHAR)c->runningMajor;
        info[9] = (UCHAR)(c->runningMajor >> 8);
        KeReleaseSpinLock(&c->lock, irql);
        info[10] = (UCHAR)c->driverBuild;
        info[11] = (UCHAR)(c->driverBuild >> 8);
        info[12] = (UCHAR)c->driverVersion;
        info[13] = (UCHAR)(c->driverVersion >> 8);
        RtlCopyMemory(info + 78, c->deviceName, sizeof c->deviceName);
        info[78 + 143] = 0;
        info[222] = c->boardIndex;
        info[223] = c->channelIndex;
        return ReturnValue(c, irp, op, info, sizeof info, outLength, fault);
    }
    case OP_INSTANCEID:
        return ReturnValue(c, irp, op, c->instanceId, QV_INSTANCE_ID_BYTES, outLength, fault);
    case OP_FLASHINFO: {
        UCHAR info[QV_FLASH_INFO_BYTES];
        RtlZeroMemory(info, sizeof info);
        RtlCopyMemory(info + 12, &c->flashBase, 4);
        return ReturnValue(c, irp, op, info, sizeof info, outLength, fault);
    }
    case OP_RELOAD:
        if (out == NULL || outLength != 4 || Read32(out) != QV_RELOAD_VALUE) {
            Record(c, op, FALSE, 0, 0, FALSE);
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        {
            USHORT major, minor;
            ULONG boot;
            KeAcquireSpinLock(&c->lock, &irql);
            Boot(c);
            major = c->runningMajor;
            minor = c->runningMinor;
            boot = c->runningBoot;
            KeReleaseSpinLock(&c->lock, irql);
            KeepRunning(c, major, minor, boot);
        }
        /* A card whose reload takes it off the bus: it comes back (under the same
         * instance id, or a new one) before the device installer next deals with it,
         * which the test setupapi.dll does on this mark. */
        wanted = QueryDword(c->parameters, L"ReloadReplug", 0);
        if (wanted != 0)
            Publish(c, L"Replug", wanted);
        return Answer(c, irp, op, FALSE, 0, 0, 4);
    default:
        break;
    }

    /* erase, read, write: a range of 1 to 65536 bytes inside the flash */
    if (out == NULL || (op == OP_ERASE && outLength != 8) || length == 0 || length > QV_MAX_CHUNK ||
        !Contains(c, address, length)) {
        Record(c, op, TRUE, address, length, FALSE);
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (op == OP_READ) {
        wanted = fault == FAULT_SHORT ? length / 2 : length;
        KeAcquireSpinLock(&c->lock, &irql);
        RtlCopyMemory(out, c->flash + (address - c->flashBase), wanted);
        KeReleaseSpinLock(&c->lock, irql);
        return Answer(c, irp, op, TRUE, address, length, wanted);
    }
    if (c->pendMode != PEND_NONE) {
        /* the caller's buffer is not ours once the request pends: keep a copy */
        PENDED* p = ExAllocatePoolWithTag(NonPagedPool,
                                          sizeof(PENDED) + (op == OP_WRITE ? length : 0), QV_TAG);
        if (p == NULL) {
            Record(c, op, TRUE, address, length, FALSE);
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        p->op = op;
        p->range = TRUE;
        p->answered = FALSE;
        p->address = address;
        p->length = length;
        p->fault = fault;
        if (op == OP_WRITE)
            RtlCopyMemory(p->data, out, length);
        irp->Tail.Overlay.DriverContext[0] = p;
        if (Park(c, irp, &c->queue))
            return STATUS_PENDING;
        Record(c, op, TRUE, address, length, FALSE);
        ExFreePoolWithTag(p, QV_TAG);
        return Complete(irp, STATUS_CANCELLED, 0);
    }
    KeAcquireSpinLock(&c->lock, &irql);
    ExecuteChange(c, op, address, length, out);
    KeReleaseSpinLock(&c->lock, irql);
    Record(c, op, TRUE, address, length, TRUE);
    return Complete(irp, STATUS_SUCCESS, op == OP_ERASE ? 8 : length);
}

static NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp) {
    CARD* c = device->DeviceExtension;
    /* Wine has handed the program its handle already: an open cannot fail here. */
    Publish(c, L"OpenHandles", (ULONG)InterlockedIncrement(&c->opens));
    Record(c, OP_OPEN, FALSE, 0, 0, TRUE);
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchCleanup(DEVICE_OBJECT* device, IRP* irp) {
    Flush(device->DeviceExtension, IoGetCurrentIrpStackLocation(irp)->FileObject, STATUS_CANCELLED);
    return Complete(irp, STATUS_SUCCESS, 0);
}

/* The image is written back when the last handle goes, as no caller is then waiting. */
static NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp) {
    CARD* c = device->DeviceExtension;
    LONG opens;
    Flush(c, IoGetCurrentIrpStackLocation(irp)->FileObject, STATUS_CANCELLED);
    opens = InterlockedDecrement(&c->opens);
    if (opens == 0) {
        KeWaitForSingleObject(&c->idle, Executive, KernelMode, FALSE, NULL);
        SaveImage(c);
    }
    Publish(c, L"OpenHandles", (ULONG)opens);
    return Complete(irp, STATUS_SUCCESS, 0);
}

/* ---- plug and play ---- */

static NTSTATUS SetInterfaces(CARD* c, BOOLEAN enable) {
    NTSTATUS status = IoSetDeviceInterfaceState(&c->captureLink, enable);
    if (NT_SUCCESS(status) && c->videoAlias == ALIAS_ACTIVE)
        status = IoSetDeviceInterfaceState(&c->videoLink, enable);
    return status;
}

static void Remove(CARD* c) {
    if (c->removed)
        return;
    c->removed = TRUE;
    Publish(c, L"Started", 0);
    SetInterfaces(c, FALSE);
    Flush(c, NULL, STATUS_NO_SUCH_DEVICE);
    KeWaitForSingleObject(&c->idle, Executive, KernelMode, FALSE, NULL);
    SaveImage(c);
}

static NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
    CARD* c = device->DeviceExtension;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = IoRegisterDeviceInterface(c->pdo, &QvCategoryCapture, NULL, &c->captureLink);
        if (NT_SUCCESS(status) && c->videoAlias != ALIAS_NONE)
            status = IoRegisterDeviceInterface(c->pdo, &QvCategoryVideo, NULL, &c->videoLink);
        if (NT_SUCCESS(status))
            status = SetInterfaces(c, TRUE);
        irp->IoStatus.Status = status;
        if (!NT_SUCCESS(status))
            return Complete(irp, status, 0);
        Publish(c, L"OpenHandles", 0);
        if (c->channel < QV_MAX_CHANNELS) {
            Publish(c, L"Starts", ++Starts[c->channel]);
            Publish(c, L"Hangs", (ULONG)Hangs[c->channel]);
        }
        Publish(c, L"Started", 1);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
        if (stack->MinorFunction != IRP_MN_QUERY_REMOVE_DEVICE)
            Remove(c);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        DEVICE_OBJECT* lower = c->lower;
        Remove(c);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        FreeCard(c);
        IoDeleteDevice(device);
        return status;
    }
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(c->lower, irp);
}

static NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
    DEVICE_OBJECT* device;
    CARD* c;
    NTSTATUS status = IoCreateDevice(driver, sizeof(CARD), NULL, FILE_DEVICE_KS,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    c = device->DeviceExtension;
    RtlZeroMemory(c, sizeof *c);
    c->self = device;
    c->pdo = pdo;
    KeInitializeSpinLock(&c->lock);
    InitializeListHead(&c->queue);
    InitializeListHead(&c->hung);
    KeInitializeEvent(&c->idle, NotificationEvent, TRUE);
    c->worker = IoAllocateWorkItem(device);
    status = c->worker ? Configure(c) : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        c->lower = IoAttachDeviceToDeviceStack(device, pdo);
        if (c->lower == NULL)
            status = STATUS_NO_SUCH_DEVICE;
    }
    if (!NT_SUCCESS(status)) {
        FreeCard(c);
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static void Unload(DRIVER_OBJECT* driver) {
    (void)driver;
}

NTSTATUS WINAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry) {
    (void)registry;
    ExInitializeFastMutex(&JournalLock);
    ExInitializeFastMutex(&StateLock);
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    return STATUS_SUCCESS;
}
