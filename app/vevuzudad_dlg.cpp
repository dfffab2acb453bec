// The main dialog's start, painting and end, and the About box.
#include "vevuzudad_dlg.h"

#include "device/device_table.h"
#include "package/catalogue.h"
#include "res/resource.h"
#include "texts/strings.h"

CAboutDlg::CAboutDlg(ui::CDialogEx* parent) : CDialogEx(IDD_ABOUTBOX, parent) {}

CVEVuzudadDlg::CVEVuzudadDlg(ui::CDialogEx* parent)
    : CDialogEx(IDD_VEVUZUDAD_DIALOG, parent), m_bForceUpgrade(0), m_bReloadAfterUpgrade(1) {
    m_hIcon = ui::LoadAppIcon(IDR_MAINFRAME);
    m_nTimer = 0;
}

CVEVuzudadDlg::~CVEVuzudadDlg() = default;

void CVEVuzudadDlg::DoDataExchange(ui::CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    ui::DDX_Control(dx, IDC_DEVICE_LIST, m_list);
    ui::DDX_Check(dx, IDC_FORCE_UPGRADE, m_bForceUpgrade);
    ui::DDX_Check(dx, IDC_RELOAD_AFTER_UPGRADE, m_bReloadAfterUpgrade);
}

ui::MessageMap CVEVuzudadDlg::GetMessageMap() const {
    static const ui::MessageMapEntry kEntries[] = {
        ui::OnSysCommand<&CVEVuzudadDlg::OnSysCommand>(),
        ui::OnMessage<&CVEVuzudadDlg::OnPaint>(ui::WM_PAINT),
        ui::OnQueryDragIcon<&CVEVuzudadDlg::OnQueryDragIcon>(),
        ui::OnMessage<&CVEVuzudadDlg::OnDestroy>(ui::WM_DESTROY),
        ui::OnClicked<&CVEVuzudadDlg::OnBnClickedUpgrade>(IDC_UPGRADE),
        ui::OnTimer<&CVEVuzudadDlg::OnTimer>(),
        ui::OnMessage<&CVEVuzudadDlg::OnClose>(ui::WM_CLOSE),
        ui::OnClicked<&CVEVuzudadDlg::OnBnClickedForceUpgrade>(IDC_FORCE_UPGRADE),
        ui::OnClicked<&CVEVuzudadDlg::OnBnClickedCancel>(ui::IDCANCEL),
        ui::OnQueryEndSession<&CVEVuzudadDlg::OnQueryEndSession>(),
    };
    return {kEntries, sizeof kEntries / sizeof kEntries[0]};
}

os::BOOL CVEVuzudadDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    std::u16string about = texts::LoadResString(IDS_ABOUTBOX);
    if (!about.empty())
        AppendSystemMenuItem(IDM_ABOUTBOX, about);

    SetIcon(m_hIcon, true);
    SetIcon(m_hIcon, false);

    // Rows are as high as the images: 32 pixels at 96 DPI, grown with the window's DPI as
    // its text is. Black is the bitmap's transparent colour.
    const int image = static_cast<int>(32 * GetDpi() / 96);
    m_imageList.Create(image, image, ui::ILC_COLOR24 | ui::ILC_MASK, 2, 1);
    m_imageList.AddBitmap(IDB_CHANNEL, ui::RGB(0, 0, 0));
    m_list.SetImageList(&m_imageList, ui::LVSIL_SMALL);
    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | ui::LVS_EX_FULLROWSELECT);

    // Together about 1.275 times the list's width: the list scrolls to show the status.
    const int w = m_list.GetWindowWidth();
    const struct {
        ui::UINT heading;
        int width;
    } kColumns[] = {
        {IDS_COLUMN_NAME, w / 4},         {IDS_COLUMN_DRIVER, w / 10},
        {IDS_COLUMN_HW_REV, w / 10},      {IDS_COLUMN_FW_INSTALLED, w / 10},
        {IDS_COLUMN_FW_AVAILABLE, w / 8}, {IDS_COLUMN_STATUS, w * 3 / 5},
    };
    int column = 0;
    for (const auto& c : kColumns)
        m_list.InsertColumn(column++, texts::LoadResString(c.heading), ui::LVCFMT_LEFT, c.width);

    theSettings.LoadPackages();
    RefreshDeviceList();
    if (m_list.GetItemCount() == 0 || (m_nUpgradeCount == 0 && !m_bInstallDriver))
        EnableItem(IDC_UPGRADE, false);
    return os::TRUE;
}

void CVEVuzudadDlg::OnSysCommand(ui::UINT id, ui::LPARAM) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        // Modal to the main window, which takes no input while it shows.
        CAboutDlg about(this);
        about.DoModal();
    } else {
        Default();
    }
}

void CVEVuzudadDlg::OnPaint() {
    if (IsIconic())
        PaintIconCentred(m_hIcon);
    else
        Default();
}

ui::HICON CVEVuzudadDlg::OnQueryDragIcon() {
    return m_hIcon;
}

void CVEVuzudadDlg::OnDestroy() {
    ReleaseSystem();
    // Threads of a run that the user chose to leave still read the table and the
    // catalogue: they stay until the program ends, which it does at once.
    if (!ThreadsRunning()) {
        theDevices.Empty();
        theSettings.ClearPackages();
    }
    Default();
}
