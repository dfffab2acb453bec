// The program's executable as Windows sees it: its dialogs, string table, version
// information, manifest, icon and bitmap, read from the built file, and its imports.
#include "res/resource.h"

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The program built beside this test: VEVuzudad.exe, or VEVuzudad-sim.exe.
std::wstring ProgramPath() {
    // Cutting after the last backslash keeps the separator, so a name can be appended directly:
    // C:\b\app\test.exe becomes C:\b\app\.
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    folder.erase(folder.find_last_of(L'\\') + 1);
    // The order decides: when both programs lie in the folder, VEVuzudad.exe is the one tested.
    for (const wchar_t* name : {L"VEVuzudad.exe", L"VEVuzudad-sim.exe"})
        if (GetFileAttributesW((folder + name).c_str()) != INVALID_FILE_ATTRIBUTES)
            return folder + name;
    // An empty path stands for "not found"; SetUp turns it into a failure with a message.
    return {};
}

// The program is mapped once for the whole suite and its handle shared by the tests, which only
// read from it. Resource hands out copies, so no result depends on how long the mapping lives.
class Resources : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        path = new std::wstring(ProgramPath());
        // Mapped as data, the program is not started and its entry point does not run, so its
        // demand for administrator rights does not matter here. An empty path makes the load fail,
        // and SetUp reports that.
        module = LoadLibraryExW(path->c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    }
    static void TearDownTestSuite() {
        if (module != nullptr)
            FreeLibrary(module);
        delete path;
    }
    // A fatal failure here keeps the test body from running, so the tests can use path and module
    // without checking them.
    void SetUp() override {
        ASSERT_FALSE(path->empty()) << "no program beside the test";
        ASSERT_NE(module, nullptr);
    }
    // Copies a resource out of the mapped program. One that is not found gives an empty vector,
    // which the callers meet as a failed size check or as zeros from Reader.
    static std::vector<uint8_t> Resource(const wchar_t* type, UINT id) {
        HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(id), type);
        if (r == nullptr)
            return {};
        auto* p = static_cast<const uint8_t*>(LockResource(LoadResource(module, r)));
        return std::vector<uint8_t>(p, p + SizeofResource(module, r));
    }
    static std::wstring* path;
    static HMODULE module;
};
std::wstring* Resources::path = nullptr;
HMODULE Resources::module = nullptr;

// A DLGTEMPLATEEX read field by field.
struct Control {
    // The order of these members is the order of the initialisers in MainDialog's expected list.
    // The defaulted comparison covers all of them; help id and extended style are not kept, so
    // they are never compared.
    DWORD style;
    short x, y, cx, cy;
    DWORD id;
    std::wstring cls; // "#128" for the predefined button class, ...
    std::wstring text;
    bool operator==(const Control&) const = default;
};
struct Dialog {
    DWORD style = 0, exStyle = 0;
    short cx = 0, cy = 0;
    std::wstring caption, font;
    WORD pointSize = 0;
    std::vector<Control> controls;
};

// A cursor over the template's bytes. It holds a reference, so the vector must outlive it, and
// fields must be read in file order because there is no way back.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& b) : m_b(b) {}
    // A read that would pass the end yields zero but still moves the cursor. With 3 bytes left,
    // Get<DWORD> returns 0 and advances by 4, so later reads give zeros too instead of leftover
    // bytes.
    template <typename T> T Get() {
        T v{};
        if (m_at + sizeof v <= m_b.size())
            std::memcpy(&v, m_b.data() + m_at, sizeof v);
        m_at += sizeof v;
        return v;
    }
    // A string, or an ordinal as "#N".
    std::wstring SzOrOrd() {
        // The word 0xFFFF announces an ordinal in the next word: FFFF 0080 gives "#128". An absent
        // menu, class or text is a single zero word, which takes the path below and gives an empty
        // string.
        if (Peek() == 0xFFFF) {
            Get<WORD>();
            return L"#" + std::to_wstring(Get<WORD>());
        }
        std::wstring s;
        // The terminating zero is consumed with the string, leaving the cursor on the next field.
        // A string cut off by the end of the data ends as well, since Get then returns zero.
        for (WORD c; (c = Get<WORD>()) != 0 && m_at <= m_b.size();)
            s += static_cast<wchar_t>(c);
        return s;
    }
    // Rounds up to a multiple of four, counted from the start of the resource: 45 becomes 48, and
    // 48 stays 48.
    void Align() { m_at = (m_at + 3) & ~size_t{3}; }

private:
    // Looks at the next word without consuming it, because the first character of an ordinary
    // string must still be there for SzOrOrd's loop.
    WORD Peek() {
        WORD v = 0;
        if (m_at + 2 <= m_b.size())
            std::memcpy(&v, m_b.data() + m_at, 2);
        return v;
    }
    const std::vector<uint8_t>& m_b;
    size_t m_at = 0;
};

// Walks the template from front to back. Fields no test needs are still read, since each read
// places the next one. The header checks are EXPECT and not ASSERT because a fatal assertion
// cannot be used in a function that returns a value.
Dialog ParseDialog(const std::vector<uint8_t>& bytes) {
    Reader r(bytes);
    Dialog d;
    EXPECT_EQ(r.Get<WORD>(), 1);      // dlgVer
    EXPECT_EQ(r.Get<WORD>(), 0xFFFF); // signature: DLGTEMPLATEEX
    r.Get<DWORD>();                   // help id
    d.exStyle = r.Get<DWORD>();
    d.style = r.Get<DWORD>();
    // The count stands in the header, well before the controls it describes, so it is kept for the
    // loop below.
    WORD count = r.Get<WORD>();
    // The dialog's x and y position, passed over.
    r.Get<short>();
    r.Get<short>();
    d.cx = r.Get<short>();
    d.cy = r.Get<short>();
    r.SzOrOrd(); // menu
    r.SzOrOrd(); // class
    d.caption = r.SzOrOrd();
    // A template carries these font fields only when its style has DS_SETFONT. They are read
    // unconditionally here, which fits both dialogs: their tests demand that flag.
    d.pointSize = r.Get<WORD>();
    r.Get<WORD>(); // weight
    r.Get<BYTE>(); // italic
    r.Get<BYTE>(); // charset
    d.font = r.SzOrOrd();
    for (WORD i = 0; i < count; ++i) {
        // Each control starts on a four-byte boundary, while the font name or the previous control
        // may end on any even offset or, after extra data, an odd one. Aligning at the top of the
        // loop covers both cases.
        r.Align();
        Control c{};
        r.Get<DWORD>(); // help id
        r.Get<DWORD>(); // extended style
        c.style = r.Get<DWORD>();
        c.x = r.Get<short>();
        c.y = r.Get<short>();
        c.cx = r.Get<short>();
        c.cy = r.Get<short>();
        c.id = r.Get<DWORD>();
        c.cls = r.SzOrOrd();
        c.text = r.SzOrOrd();
        // The number of bytes of creation data behind the control; they must be skipped or the
        // next control would be read from the middle of them.
        WORD extra = r.Get<WORD>();
        for (WORD k = 0; k < extra; ++k)
            r.Get<BYTE>();
        d.controls.push_back(c);
    }
    return d;
}

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

TEST_F(Resources, MainDialog) {
    Dialog d = ParseDialog(Resource(RT_DIALOG, IDD_VEVUZUDAD_DIALOG));
    EXPECT_EQ(d.caption, L"Quoravel Firmware Upgrade");
    EXPECT_EQ(d.cx, 560);
    EXPECT_EQ(d.cy, 302);
    EXPECT_EQ(d.font, L"MS Shell Dlg");
    EXPECT_EQ(d.pointSize, 8);
    // The whole style is compared, so an added flag fails as much as a missing one. DS_SETFONT
    // together with DS_FIXEDSYS is what Windows calls DS_SHELLFONT, which goes with the "MS Shell
    // Dlg" face above.
    EXPECT_EQ(d.style,
              static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX |
                                 DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS));
    EXPECT_EQ(d.exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
    // In template order, which is also the tab order, so moving a control in the resource script
    // fails the test even when its fields are unchanged. Positions and sizes are in dialog units.
    std::vector<Control> expected = {
        {kChild | BS_DEFPUSHBUTTON | WS_TABSTOP, 448, 281, 50, 14, 1001, L"BUTTON", L"Upgrade"},
        {kChild | BS_PUSHBUTTON | WS_TABSTOP, 503, 281, 50, 14, 2, L"BUTTON", L"Exit"},
        {kChild | LVS_REPORT | LVS_ALIGNLEFT | WS_BORDER | WS_TABSTOP, 7, 7, 546, 268, 1000,
         L"SYSLISTVIEW32", L""},
        {kChild | BS_AUTOCHECKBOX | WS_TABSTOP, 180, 285, 144, 10, 1002, L"BUTTON",
         L"Force to upgrade"},
        {kChild | BS_AUTOCHECKBOX | WS_TABSTOP, 7, 285, 155, 10, 1003, L"BUTTON",
         L"Reload firmware after upgrade"},
    };
    // Fatal, because the loop indexes both lists by the expected size.
    ASSERT_EQ(d.controls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        Control got = d.controls[i];
        // Class names are kept in capitals; the button class may also be its ordinal.
        for (wchar_t& ch : got.cls)
            ch = static_cast<wchar_t>(towupper(ch));
        if (got.cls == L"#128")
            got.cls = L"BUTTON";
        // The fields are written out because GoogleTest has no printer for Control and would show
        // its raw bytes. The id comes before std::hex and so stays decimal.
        EXPECT_EQ(got, expected[i])
            << "control " << i << " id " << got.id << " style 0x" << std::hex << got.style
            << " class " << std::string(got.cls.begin(), got.cls.end()) << " text '"
            << std::string(got.text.begin(), got.text.end()) << "'";
    }
}

TEST_F(Resources, AboutBox) {
    Dialog d = ParseDialog(Resource(RT_DIALOG, IDD_ABOUTBOX));
    EXPECT_EQ(d.caption, L"About");
    EXPECT_EQ(d.cx, 227);
    EXPECT_EQ(d.cy, 75);
    // WS_VISIBLE is masked out, so the box passes with or without it.
    EXPECT_EQ(d.style & ~DWORD{WS_VISIBLE},
              static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT |
                                 DS_FIXEDSYS));
    ASSERT_EQ(d.controls.size(), 5u);
    // This is the control's text, not its class: an icon control names its resource there by
    // ordinal, so "#128" has nothing to do with the button class of the same number.
    EXPECT_EQ(d.controls[0].text, L"#128"); // the icon
    EXPECT_EQ(d.controls[0].style & SS_TYPEMASK, static_cast<DWORD>(SS_ICON));
    EXPECT_EQ(d.controls[1].text, L"Quoravel Firmware Upgrade Utility, V1.0");
    EXPECT_EQ(d.controls[1].style & SS_NOPREFIX, static_cast<DWORD>(SS_NOPREFIX));
    EXPECT_FALSE(d.controls[2].text.empty()); // company
    EXPECT_EQ(d.controls[3].id, static_cast<DWORD>(IDOK));
    // The low four bits hold the button's type, a number and not a set of flags, so they are
    // compared as a whole.
    EXPECT_EQ(d.controls[3].style & 0xF, static_cast<DWORD>(BS_DEFPUSHBUTTON));
    // Compared as one vector so that a failure shows position and size together.
    EXPECT_EQ(
        std::vector<short>({d.controls[3].x, d.controls[3].y, d.controls[3].cx, d.controls[3].cy}),
        std::vector<short>({170, 54, 50, 14}));
    EXPECT_NE(d.controls[4].text.find(L"Copyright"), std::wstring::npos);
}

// With a buffer size of 0, LoadStringW stores a pointer to the string inside the mapped resource
// instead of copying it. That text need not end in a zero, so the returned length bounds it. A
// missing string and an empty one both give an empty result.
std::wstring String(HMODULE m, UINT id) {
    const wchar_t* text = nullptr;
    int n = LoadStringW(m, id, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 ? std::wstring(text, static_cast<size_t>(n)) : std::wstring();
}

TEST_F(Resources, StringTable) {
    struct Entry {
        UINT id;
        const wchar_t* text;
    };
#define QV_STRING(id, text) {id, L"" text},
    const Entry table[] = {
#include "res/strings.inc"
    };
#undef QV_STRING
    std::set<UINT> ids;
    for (const Entry& e : table) {
        EXPECT_EQ(String(module, e.id), e.text) << e.id;
        ids.insert(e.id);
    }
    // The numbers 101 to 145 without 138 are 44, and 57344 makes 45. A string added to or removed
    // from strings.inc needs the same change here.
    std::set<UINT> expected;
    for (UINT id = 101; id <= 145; ++id)
        if (id != 138)
            expected.insert(id);
    expected.insert(57344);
    EXPECT_EQ(ids, expected);
    // The set above only shows that the list lacks 138; this asks the built program itself.
    EXPECT_EQ(String(module, 138), L"");
    EXPECT_EQ(
        String(module, 137),
        L"A power cycle is required in order to reload the firmware!\r\n Click \"OK\" to shut "
        L"down your computer immediately or \"Cancel\" to shut down later.");
    EXPECT_EQ(String(module, 57344), L"Quoravel Firmware Upgrade Utility");
}

std::wstring VersionString(const std::vector<uint8_t>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    // The key holds language 0409 and code page 04B0 in hexadecimal. 04B0 is 1200, so it names the
    // same pair that the Translation check in VersionInformation expects; the two must change
    // together.
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0)
        return {};
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST_F(Resources, VersionInformation) {
    DWORD size = GetFileVersionInfoSizeW(path->c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path->c_str(), 0, size, info.data()));
    // VerQueryValueW points this into info's buffer, so it is valid only while info lives and is
    // not resized.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // Each half packs two 16-bit numbers: 0x00010003 is 1 and 3, and 3378 is 0 and 3378, which
    // agrees with the text "1.03.0.3378" below.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010003u);
    EXPECT_EQ(fixed->dwFileVersionLS, 3378u);
    EXPECT_EQ(VersionString(info, L"FileVersion"), L"1.03.0.3378");
    EXPECT_EQ(VersionString(info, L"ProductVersion"), L"1.03 Internal");
    EXPECT_EQ(VersionString(info, L"InternalName"), L"VEVuzudad");
    EXPECT_EQ(VersionString(info, L"OriginalFilename"), L"VEVuzudad");
    EXPECT_EQ(VersionString(info, L"FileDescription"), L"Quoravel Firmware Upgrade");
    for (const wchar_t* name : {L"CompanyName", L"LegalCopyright", L"ProductName"})
        EXPECT_FALSE(VersionString(info, name).empty()) << name;
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // The length is in bytes: one language and code page pair takes 4, and both words are read
    // below.
    ASSERT_GE(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);
}

TEST_F(Resources, ManifestAsksForAdministratorAndCommonControls) {
    // Windows looks for an executable's own manifest under number 1. The parts are found as plain
    // text, so spacing and attribute order within a part count.
    std::vector<uint8_t> bytes = Resource(RT_MANIFEST, 1);
    std::string manifest(bytes.begin(), bytes.end());
    for (const char* part : {"level=\"requireAdministrator\"", "uiAccess=\"false\"",
                             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "PerMonitorV2", "true/pm"})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

TEST_F(Resources, IconAndBitmap) {
#pragma pack(push, 2)
    // Packed to 2 bytes the entry takes 14, as in the resource; by default the compiler would pad
    // it to 16 and the size check below would ask for too much.
    struct GroupEntry {
        BYTE width, height, colours, reserved;
        WORD planes, bitCount;
        DWORD bytes;
        WORD id;
    };
#pragma pack(pop)
    std::vector<uint8_t> group = Resource(RT_GROUP_ICON, IDR_MAINFRAME);
    ASSERT_GE(group.size(), 6u + sizeof(GroupEntry));
    WORD count = 0;
    // The group starts with three words, reserved, type and count, so the count is at offset 4 and
    // the first entry at 6.
    std::memcpy(&count, group.data() + 4, 2);
    EXPECT_EQ(count, 1);
    GroupEntry e;
    std::memcpy(&e, group.data() + 6, sizeof e);
    EXPECT_EQ(e.width, 32);
    EXPECT_EQ(e.height, 32);
    EXPECT_EQ(e.bitCount, 32);

    std::vector<uint8_t> bitmap = Resource(RT_BITMAP, IDB_CHANNEL);
    // A bitmap resource has no file header, unlike a .bmp file, so the information header is at
    // offset 0.
    ASSERT_GE(bitmap.size(), sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER h;
    std::memcpy(&h, bitmap.data(), sizeof h);
    EXPECT_EQ(h.biWidth, 64);
    EXPECT_EQ(h.biHeight, 32);
    EXPECT_EQ(h.biBitCount, 24);
}

// What Windows' loader reads of a PE32+ executable: its machine, its flags and those of
// its placement in memory, its relocations and the libraries it imports.
struct PeImage {
    // Set only at the end of ReadPe: false means the file was unreadable or failed a signature
    // check, and the sets are then empty. Tests that look for something absent must check it
    // first.
    bool read = false;
    WORD machine = 0;
    WORD characteristics = 0;
    WORD dllCharacteristics = 0;
    DWORD relocationBytes = 0;
    // Windows ignores case in library names; lowering them lets them be compared with
    // kSystemLibraries.
    std::set<std::string> imports; // lower case
    std::set<std::string> symbols; // the COFF symbol table the linker leaves
    std::string bytes;             // the whole file
};

// Works on the file's bytes as they lie on disk, not as they are mapped, so addresses in the
// headers must go through toOffset first.
PeImage ReadPe(const std::wstring& path) {
    PeImage pe;
    std::ifstream f(path.c_str(), std::ios::binary);
    pe.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    const std::string& b = pe.bytes;
    // The second argument gives both the type to read and the value returned when the read would
    // pass the end. A missing or cut-off file thus gives zeros.
    auto at = [&](size_t off, auto v) {
        if (off + sizeof v <= b.size())
            std::memcpy(&v, b.data() + off, sizeof v);
        return v;
    };
    // The DOS header keeps the offset of the PE signature at 0x3C.
    auto nt = static_cast<size_t>(at(0x3C, LONG{0}));
    if (at(0, WORD{0}) != IMAGE_DOS_SIGNATURE || at(nt, DWORD{0}) != IMAGE_NT_SIGNATURE)
        return pe;
    // The file header follows the 4-byte signature and is 20 bytes long; the optional header
    // begins behind it.
    size_t fileHeader = nt + 4;
    pe.machine = at(fileHeader, WORD{0});
    auto sections = at(fileHeader + 2, WORD{0});
    pe.characteristics = at(fileHeader + 18, WORD{0});
    auto optionalSize = at(fileHeader + 16, WORD{0});
    size_t optional = fileHeader + 20;
    // The data directories begin at 112 only in the 64-bit format; in PE32 they begin at 96, so
    // the offsets below would be wrong for it.
    if (at(optional, WORD{0}) != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return pe;
    pe.dllCharacteristics = at(optional + 70, WORD{0});
    // Each directory is an address at 0 and a size at 4. The size of the relocations, index 5, is
    // thus at 112 + 40 + 4 = 156.
    auto directory = [&](int index, size_t field) {
        return at(optional + 112 + index * 8 + field, DWORD{0});
    };
    DWORD importRva = directory(IMAGE_DIRECTORY_ENTRY_IMPORT, 0);
    pe.relocationBytes = directory(IMAGE_DIRECTORY_ENTRY_BASERELOC, 4);
    // The section table begins where the optional header ends, by the size the file itself states.
    size_t table = optional + optionalSize;
    // Finds the section whose file data covers the address. With a section at 0x5000 stored at
    // 0x3A00, address 0x5010 gives 0x3A10. Zero means no section has it, which is unambiguous
    // because offset 0 holds the DOS header.
    auto toOffset = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < sections; ++i) {
            size_t s = table + i * 40u;
            DWORD va = at(s + 12, DWORD{0}), raw = at(s + 20, DWORD{0}),
                  size = at(s + 16, DWORD{0});
            if (rva >= va && rva < va + size)
                return rva - va + raw;
        }
        return 0;
    };
    // Import descriptors are 20 bytes, with the address of the library's name at 12, and a zero
    // there ends the list. A file without imports gives offset 0 and skips the loop.
    for (size_t d = toOffset(importRva); d != 0 && at(d + 12, DWORD{0}) != 0; d += 20) {
        size_t name = toOffset(at(d + 12, DWORD{0}));
        std::string n;
        while (name < b.size() && b[name] != 0)
            n += static_cast<char>(std::tolower(static_cast<unsigned char>(b[name++])));
        pe.imports.insert(n);
    }
    // Symbols of 18 bytes; a long name is an offset into the strings behind them.
    auto symbolTable = static_cast<size_t>(at(fileHeader + 8, DWORD{0}));
    auto symbolCount = static_cast<size_t>(at(fileHeader + 12, DWORD{0}));
    size_t strings = symbolTable + symbolCount * 18;
    // A stripped file has no symbol table and states offset 0, which leaves the set empty.
    for (size_t i = 0; symbolTable != 0 && i < symbolCount; ++i) {
        size_t entry = symbolTable + i * 18;
        std::string n;
        // A name of up to 8 characters is stored in the entry and has no terminator when it fills
        // all 8, hence strnlen. Four zero bytes mean that the next four hold the offset of a
        // longer name.
        if (at(entry, DWORD{0}) != 0)
            n = std::string(b.data() + entry, strnlen(b.data() + entry, 8));
        else if (size_t name = strings + at(entry + 4, DWORD{0}); name < b.size())
            n = b.c_str() + name;
        pe.symbols.insert(n);
        // The count includes auxiliary records, which hold no names. An entry at 10 with 2 of them
        // moves i to 12, and the loop's step to 13.
        i += at(entry + 17, BYTE{0}); // auxiliary records
    }
    pe.read = true;
    return pe;
}

// Only libraries Windows takes from its own folder whatever lies beside the program: known
// DLLs, and common controls through the manifest.
const std::set<std::string> kSystemLibraries = {"advapi32.dll", "comctl32.dll", "gdi32.dll",
                                                "kernel32.dll", "msvcrt.dll",   "ole32.dll",
                                                "setupapi.dll", "shell32.dll",  "user32.dll"};

TEST_F(Resources, ImportsOnlySystemLibraries) {
    std::set<std::string> imports = ReadPe(*path).imports;
    // These two must be present; otherwise a file that could not be parsed would give an empty set
    // and pass the loop below.
    EXPECT_TRUE(imports.count("kernel32.dll"));
    EXPECT_TRUE(imports.count("comctl32.dll"));
    for (const std::string& name : imports)
        EXPECT_TRUE(kSystemLibraries.count(name)) << "imports " << name;
}

// Every executable this build ships: the program, built beside this test, and the
// console programs.
std::vector<std::wstring> ShippedPrograms() {
    std::wstring program = ProgramPath();
    // Goes up one folder: C:\b\app\VEVuzudad.exe gives C:\b\app, then C:\b\, under which tools
    // lies.
    std::wstring build = program.substr(0, program.find_last_of(L'\\'));
    build.erase(build.find_last_of(L'\\') + 1);
    // Tests below pick qvflash as [1] and qvftool as [2], so the order must stay.
    return {program, build + L"tools\\qvflash.exe", build + L"tools\\qvftool.exe"};
}

TEST(ShippedPrograms, AreHardenedAndImportOnlySystemLibraries) {
    // Summed over the programs, because a single one may have no such copy.
    size_t checkedCopies = 0;
    for (const std::wstring& file : ShippedPrograms()) {
        std::string name(file.begin() + static_cast<long>(file.find_last_of(L'\\') + 1),
                         file.end());
        PeImage pe = ReadPe(file);
        ASSERT_TRUE(pe.read) << name << " is no PE32+ image";
        EXPECT_EQ(pe.machine, IMAGE_FILE_MACHINE_AMD64) << name;
        // ASLR with a 64-bit spread (which needs relocations), and no code in data.
        for (WORD flag :
             {IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA,
              IMAGE_DLLCHARACTERISTICS_NX_COMPAT})
            EXPECT_EQ(pe.dllCharacteristics & flag, flag)
                << name << " lacks 0x" << std::hex << flag;
        // The flag and the size of the relocations are both checked: without relocations the
        // loader cannot move the image, whatever the ASLR flags say.
        EXPECT_EQ(pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED, 0) << name;
        EXPECT_GT(pe.relocationBytes, 0u) << name;
        for (const std::string& library : pe.imports)
            EXPECT_TRUE(kSystemLibraries.count(library)) << name << " imports " << library;
        // The program's own code reads the stack canary (from libssp).
        EXPECT_TRUE(pe.symbols.count(".refptr.__stack_chk_guard")) << name;
        // The set holds a name once, so this adds 1 for a program with checked copies, however
        // many it has.
        checkedCopies += pe.symbols.count("__memcpy_chk");
    }
    // _FORTIFY_SOURCE turns a copy into a checked one only where the compiler knows the
    // buffer's size and not the length; the console programs have such copies.
    EXPECT_GT(checkedCopies, 0u);
}

// qvflash runs with the rights it is started with: its manifest never asks for more,
// and its upgrade checks the token itself.
TEST(ShippedPrograms, TheConsoleProgramRunsAsInvoker) {
    HMODULE module = LoadLibraryExW(ShippedPrograms()[1].c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(r, nullptr);
    auto* p = static_cast<const char*>(LockResource(LoadResource(module, r)));
    // Copied before FreeLibrary, because p points into the mapping that it removes.
    std::string manifest(p, p + SizeofResource(module, r));
    FreeLibrary(module);
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
}

// The package tool reads and writes files only: neither Windows' device side nor the
// simulated cards are linked into it.
TEST(ShippedPrograms, ThePackageToolHasNoDeviceSide) {
    PeImage pe = ReadPe(ShippedPrograms()[2]);
    // An unread file has no imports, so the checks for absence below would pass without this one.
    ASSERT_TRUE(pe.read);
    for (const char* library : {"setupapi.dll", "user32.dll", "comctl32.dll"})
        EXPECT_EQ(pe.imports.count(library), 0u) << library;
    // Searched in the raw bytes because a text constant appears neither among the imports nor
    // among the symbols.
    EXPECT_EQ(pe.bytes.find("QVSIM_CARDS"), std::string::npos) << "the simulated platform";
}

} // namespace
