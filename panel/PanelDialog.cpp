// The panel's window. Its dialog procedure turns messages into calls of the model
// and draws the model's view into the controls; it computes nothing of its own. The
// device check runs on a thread of its own so that the window keeps answering.

#include "panel/PanelDialog.h"

#include "movra_check/DeviceOpen.h"
#include "panel/PanelReportFile.h"
#include "panel/PanelText.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <vector>

namespace {

const UINT WM_APP_CHECKED = WM_APP + 1; // the check's thread is done
const UINT WM_APP_SHOW = WM_APP + 2;    // draw the view again, outside a notification
// The stream is read again twice a second: a drop-out shows while the user listens.
const UINT_PTR kStreamTimer = 1;
const UINT kStreamTimerMs = 500;

// Widths are kept in dialog units so that the same tables serve at any DPI; Pixels converts them
// when columns are made and again after a DPI change.
struct Column {
    UINT text;
    int width; // dialog units
};
const Column kDeviceColumns[] = {
    {TXT_COL_INTERFACE, 18}, {TXT_COL_ASIO_INSTANCE, 36}, {TXT_COL_INSTANCE_ID, 140}, {TXT_COL_STATE, 74}};
const Column kChannelColumns[] = {
    {TXT_COL_CHANNEL, 40}, {TXT_COL_NAME, 56}, {TXT_COL_SAMPLE_TYPE, 50}, {TXT_COL_CHANNEL_ID, 136}};
const Column kCheckColumns[] = {{TXT_COL_CHECK, 44}, {TXT_COL_RESULT, 34}, {TXT_COL_DETAILS, 204}};
const Column kLevelColumns[] = {{0, 226}};

// What stands for the device's state; the message takes its place while there is none.
const int kDeviceStateControls[] = {
    IDC_SETTINGS_GROUP,  IDC_FORMAT_LABEL,        IDC_FORMAT,         IDC_RATE_LABEL,
    IDC_RATE,            IDC_BUFFER_LABEL,        IDC_BUFFER,         IDC_BUFFER_NOTE,
    IDC_PCM_RATES_LABEL, IDC_PCM_RATES,           IDC_DSD_RATES_LABEL, IDC_DSD_RATES,
    IDC_INPUT_LATENCY_LABEL, IDC_INPUT_LATENCY,   IDC_OUTPUT_LATENCY_LABEL, IDC_OUTPUT_LATENCY,
    IDC_CHANNELS_GROUP,  IDC_CHANNELS};

// Rows of cells, left to right. Fill reads the first cell of every row, so a row must never be
// empty.
typedef std::vector<std::vector<std::wstring>> Rows;

// Joins the window to the model. Everything here runs on the window's thread except CheckThread,
// which touches only mJob. A non-NULL mCheckThread means a check is running: it blocks Refresh,
// SaveReport and a second check, and puts off closing until CheckDone.
class PanelDialog {
public:
    PanelDialog(PanelModel& model, const std::wstring& programPath)
        : mModel(model), mProgramPath(programPath), mWindow(NULL), mCheckThread(NULL), mFocusBeforeCheck(NULL), mTitleFont(NULL),
          mFilling(false), mClosing(false) {}

    // The object arrives as the parameter of WM_INITDIALOG and is stored with the window for later
    // messages. Some messages, WM_SETFONT for one, come before that; they find no object and get
    // the default handling.
    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_INITDIALOG) {
            SetWindowLongPtrW(window, DWLP_USER, lParam);
            reinterpret_cast<PanelDialog*>(lParam)->mWindow = window;
        }
        PanelDialog* dialog = reinterpret_cast<PanelDialog*>(GetWindowLongPtrW(window, DWLP_USER));
        return dialog != NULL ? dialog->Handle(message, wParam, lParam) : FALSE;
    }

private:
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
        case WM_INITDIALOG:
            Init();
            return FALSE; // Init chose the focus
        case WM_COMMAND:
            Command(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_NOTIFY:
            Notify(reinterpret_cast<const NMHDR*>(lParam));
            return TRUE;
        case WM_APP_CHECKED:
            CheckDone();
            return TRUE;
        case WM_APP_SHOW:
            Show();
            return TRUE;
        case WM_TIMER:
            // Redraws the stream text alone, since a full Show twice a second would rebuild the
            // lists and lose their selection and scroll position. The timer keeps running during a
            // check.
            if (wParam == kStreamTimer) {
                mModel.ReadStream();
                ShowStream(mModel.StreamView());
            }
            return TRUE;
        case WM_DPICHANGED: {
            // The system suggests a rectangle that keeps the window's apparent size on the new
            // monitor. The window takes it first, then the column widths and the bold font, which
            // do not scale by themselves, are made again.
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(mWindow, NULL, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            SetAllColumns();
            MakeTitleFont();
            return TRUE;
        }
        case WM_DESTROY:
            KillTimer(mWindow, kStreamTimer);
            // Takes the font away from the control before it is deleted, so that the control never
            // holds a dead handle.
            SendDlgItemMessageW(mWindow, IDC_MESSAGE_TITLE, WM_SETFONT, 0, FALSE);
            if (mTitleFont != NULL) {
                DeleteObject(mTitleFont);
                mTitleFont = NULL;
            }
            return FALSE;
        default:
            return FALSE;
        }
    }

    void Command(UINT id, UINT code) {
        switch (id) {
        case IDC_CHECK_DEVICE:
            StartCheck();
            break;
        case IDC_SAVE_REPORT:
            SaveReport();
            break;
        case IDC_REFRESH:
            Refresh();
            break;
        case IDC_TRACE_ENABLE:
            if (code == BN_CLICKED) {
                ChangeTrace(-1, IsDlgButtonChecked(mWindow, IDC_TRACE_ENABLE) == BST_CHECKED);
            }
            break;
        case IDC_TRACE_OPEN_FOLDER:
            OpenTraceFolder();
            break;
        // Escape and the window's close button arrive here too, as the dialog manager turns both
        // into IDCANCEL, so every way out passes through Close.
        case IDCANCEL:
            Close();
            break;
        default:
            break;
        }
    }

    // Passes on only the user's clicks on a trace level's box. Show sets mFilling while it fills
    // the list, as its own changes raise the same notification.
    void Notify(const NMHDR* header) {
        if (header->idFrom != IDC_TRACE_LEVELS || header->code != LVN_ITEMCHANGED || mFilling) {
            return;
        }
        const NMLISTVIEW* change = reinterpret_cast<const NMLISTVIEW*>(header);
        // The box's image number sits in bits 12 to 15 of the state: 0x1000 gives 1 and 0x2000
        // gives 2. A change from 1 to 2 switches the level on.
        const UINT oldImage = (change->uOldState & LVIS_STATEIMAGEMASK) >> 12;
        const UINT newImage = (change->uNewState & LVIS_STATEIMAGEMASK) >> 12;
        // State image 1 is the unchecked box, 2 the checked one; 0 is no box yet.
        if ((change->uChanged & LVIF_STATE) == 0 || oldImage == 0 || newImage == oldImage) {
            return;
        }
        // lParam is the level's bit, which Show stored with the item, so the row's position does
        // not matter.
        ChangeTrace(static_cast<int>(change->lParam), newImage == 2);
    }

    void Init() {
        INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES};
        InitCommonControlsEx(&controls);
        for (HWND child = GetWindow(mWindow, GW_CHILD); child != NULL;
             child = GetWindow(child, GW_HWNDNEXT)) {
            // A control's ID is also the ID of its text. Controls for which PanelText has nothing
            // keep what the dialog template gave them.
            const wchar_t* label = PanelText(static_cast<UINT>(GetDlgCtrlID(child)));
            if (label[0] != 0) {
                SetWindowTextW(child, label);
            }
        }
        const DWORD listStyle = LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP;
        ListView_SetExtendedListViewStyle(Item(IDC_DEVICES), listStyle);
        ListView_SetExtendedListViewStyle(Item(IDC_CHANNELS), listStyle);
        ListView_SetExtendedListViewStyle(Item(IDC_CHECK_RESULTS), listStyle | LVS_EX_INFOTIP);
        ListView_SetExtendedListViewStyle(Item(IDC_TRACE_LEVELS), listStyle | LVS_EX_CHECKBOXES);
        // The columns must exist before Show fills the lists, because cells beyond the first need
        // a column to go into.
        AddColumns(IDC_DEVICES, kDeviceColumns, ARRAYSIZE(kDeviceColumns));
        AddColumns(IDC_CHANNELS, kChannelColumns, ARRAYSIZE(kChannelColumns));
        AddColumns(IDC_CHECK_RESULTS, kCheckColumns, ARRAYSIZE(kCheckColumns));
        AddColumns(IDC_TRACE_LEVELS, kLevelColumns, ARRAYSIZE(kLevelColumns));
        MakeTitleFont();
        Show();
        // Without the timer the group shows the stream as it was at the last Refresh.
        SetTimer(mWindow, kStreamTimer, kStreamTimerMs, NULL);
        // Comes after Show, which decides whether the check button is enabled; a disabled control
        // cannot take the focus.
        SetFocus(Item(IsWindowEnabled(Item(IDC_CHECK_DEVICE)) ? IDC_CHECK_DEVICE : IDC_REFRESH));
    }

    HWND Item(int id) const { return GetDlgItem(mWindow, id); }

    // The message's first line in the dialog's font made bold, at the dialog's DPI.
    void MakeTitleFont() {
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(mWindow, WM_GETFONT, 0, 0));
        LOGFONTW description;
        // On a failure here or below the title keeps the font it has, and mTitleFont still owns
        // the earlier one.
        if (font == NULL || GetObjectW(font, sizeof(description), &description) == 0) {
            return;
        }
        description.lfWeight = FW_BOLD;
        HFONT bold = CreateFontIndirectW(&description);
        if (bold == NULL) {
            return;
        }
        // The control gets the new font first, and only then is the old one deleted, as it was in
        // use until this call.
        SendDlgItemMessageW(mWindow, IDC_MESSAGE_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(bold), TRUE);
        if (mTitleFont != NULL) {
            DeleteObject(mTitleFont);
        }
        mTitleFont = bold;
    }

    int Pixels(int dialogUnits) const {
        RECT rect = {0, 0, dialogUnits, 0};
        // Scales by the dialog font's average character width, a quarter of it per unit: at 8
        // pixels, 100 units become 200 pixels.
        MapDialogRect(mWindow, &rect);
        return rect.right;
    }

    void AddColumns(int list, const Column* columns, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            LVCOLUMNW column = {};
            column.mask = LVCF_TEXT | LVCF_WIDTH;
            // The structure has a writable pointer because it also serves for reading columns
            // back; inserting only reads the text.
            column.pszText = const_cast<wchar_t*>(PanelText(columns[i].text));
            column.cx = Pixels(columns[i].width);
            ListView_InsertColumn(Item(list), static_cast<int>(i), &column);
        }
    }

    // Sets every width back to its table value, so widths the user dragged are lost after a DPI
    // change.
    void SetColumns(int list, const Column* columns, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            ListView_SetColumnWidth(Item(list), static_cast<int>(i), Pixels(columns[i].width));
        }
    }

    void SetAllColumns() {
        SetColumns(IDC_DEVICES, kDeviceColumns, ARRAYSIZE(kDeviceColumns));
        SetColumns(IDC_CHANNELS, kChannelColumns, ARRAYSIZE(kChannelColumns));
        SetColumns(IDC_CHECK_RESULTS, kCheckColumns, ARRAYSIZE(kCheckColumns));
        SetColumns(IDC_TRACE_LEVELS, kLevelColumns, ARRAYSIZE(kLevelColumns));
    }

    void Fill(int list, const Rows& rows) {
        HWND view = Item(list);
        // Painting is off while the rows are replaced, to avoid flicker. It must be switched on
        // again below, and the list invalidated, or the new rows would not show.
        SendMessageW(view, WM_SETREDRAW, FALSE, 0);
        ListView_DeleteAllItems(view);
        for (size_t r = 0; r < rows.size(); ++r) {
            LVITEMW item = {};
            item.mask = LVIF_TEXT;
            item.iItem = static_cast<int>(r);
            item.pszText = const_cast<wchar_t*>(rows[r][0].c_str());
            ListView_InsertItem(view, &item);
            // The first cell came in with the item. A shorter row leaves its remaining columns
            // blank, as the single-cell channel message does.
            for (size_t c = 1; c < rows[r].size(); ++c) {
                ListView_SetItemText(view, static_cast<int>(r), static_cast<int>(c),
                                     const_cast<wchar_t*>(rows[r][c].c_str()));
            }
        }
        SendMessageW(view, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(view, NULL, TRUE);
    }

    // Only a changed text is set, and the lines the user scrolled to stay in view.
    void ShowStream(const std::vector<std::wstring>& lines) {
        std::wstring text;
        for (const std::wstring& line : lines) {
            text += (text.empty() ? L"" : L"\r\n") + line;
        }
        if (text == mStreamText) {
            return;
        }
        mStreamText = text;
        HWND edit = Item(IDC_STREAM);
        const LRESULT first = SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0);
        SetWindowTextW(edit, text.c_str());
        SendMessageW(edit, EM_LINESCROLL, 0, first);
    }

    // Draws the whole window from one view of the model, so that all controls show the same
    // moment. It may be called at any time on the window's thread, also during a check, when it
    // shows the running status and turns the buttons off.
    void Show() {
        const PanelView view = mModel.View();
        ShowStream(view.stream);
        SetWindowTextW(mWindow, view.title.c_str());
        SetDlgItemTextW(mWindow, IDC_INSTANCE, view.instance.c_str());
        SetDlgItemTextW(mWindow, IDC_INSTANCE_ID, view.instanceId.c_str());
        SetDlgItemTextW(mWindow, IDC_VERSION, view.version.c_str());
        SetDlgItemTextW(mWindow, IDC_ABOUT, view.about.c_str());
        Rows devices;
        for (const PanelDeviceRow& row : view.devices) {
            devices.push_back({row.index, row.instance, row.instanceId, row.state});
        }
        Fill(IDC_DEVICES, devices);

        for (int id : kDeviceStateControls) {
            ShowWindow(Item(id), view.devicePresent ? SW_SHOW : SW_HIDE);
        }
        ShowWindow(Item(IDC_MESSAGE_TITLE), view.devicePresent ? SW_HIDE : SW_SHOW);
        ShowWindow(Item(IDC_MESSAGE), view.devicePresent ? SW_HIDE : SW_SHOW);
        SetDlgItemTextW(mWindow, IDC_MESSAGE_TITLE, view.messageTitle.c_str());
        SetDlgItemTextW(mWindow, IDC_MESSAGE, view.message.c_str());
        SetDlgItemTextW(mWindow, IDC_FORMAT, view.format.c_str());
        SetDlgItemTextW(mWindow, IDC_RATE, view.rate.c_str());
        SetDlgItemTextW(mWindow, IDC_BUFFER, view.buffer.c_str());
        SetDlgItemTextW(mWindow, IDC_BUFFER_NOTE, view.bufferNote.c_str());
        SetDlgItemTextW(mWindow, IDC_PCM_RATES, view.pcmRates.c_str());
        SetDlgItemTextW(mWindow, IDC_DSD_RATES, view.dsdRates.c_str());
        SetDlgItemTextW(mWindow, IDC_INPUT_LATENCY, view.inputLatency.c_str());
        SetDlgItemTextW(mWindow, IDC_OUTPUT_LATENCY, view.outputLatency.c_str());
        Rows channels;
        if (!view.channelMessage.empty()) {
            // A message about the channels takes the first row, in the first column, above
            // whatever channels there are.
            channels.push_back({view.channelMessage});
        }
        for (const PanelChannelRow& row : view.channels) {
            channels.push_back({row.channel, row.name, row.sampleType, row.idString});
        }
        Fill(IDC_CHANNELS, channels);

        // Inserting and ticking items sends LVN_ITEMCHANGED at once, inside these calls. Without
        // the flag Notify would take them for clicks, change the trace settings and ask for
        // another Show.
        mFilling = true;
        CheckDlgButton(mWindow, IDC_TRACE_ENABLE, view.traceOn ? BST_CHECKED : BST_UNCHECKED);
        HWND levels = Item(IDC_TRACE_LEVELS);
        ListView_DeleteAllItems(levels);
        for (size_t i = 0; i < view.traceLevels.size(); ++i) {
            LVITEMW item = {};
            item.mask = LVIF_TEXT | LVIF_PARAM;
            item.iItem = static_cast<int>(i);
            item.pszText = const_cast<wchar_t*>(view.traceLevels[i].name.c_str());
            // Notify hands this value to ChangeTrace when the box is clicked.
            item.lParam = view.traceLevels[i].bit;
            ListView_InsertItem(levels, &item);
            ListView_SetCheckState(levels, static_cast<int>(i), view.traceLevels[i].on);
        }
        mFilling = false;
        SetDlgItemTextW(mWindow, IDC_TRACE_FILE, view.traceFile.c_str());
        SetDlgItemTextW(mWindow, IDC_HOSTS, view.hosts.c_str());
        SetDlgItemTextW(mWindow, IDC_HOSTS_BUFFER, view.hostsBuffer.c_str());

        // While a check runs its progress takes the place of the last result. The saved note
        // brings its own line break, so it can simply be appended.
        SetDlgItemTextW(mWindow, IDC_CHECK_STATUS,
                        (mCheckThread != NULL ? std::wstring(PanelText(mClosing ? TXT_CLOSING
                                                                                : TXT_CHECK_RUNNING))
                                              : view.checkStatus + mSavedNote)
                            .c_str());
        Rows checks;
        for (const PanelCheckRow& row : view.checks) {
            checks.push_back({row.name, row.result, row.details});
        }
        Fill(IDC_CHECK_RESULTS, checks);

        // These buttons would reach the device or the check's result, so they stay off until
        // CheckDone has cleared mCheckThread.
        const bool idle = mCheckThread == NULL;
        EnableWindow(Item(IDC_CHECK_DEVICE), idle && view.canCheck);
        EnableWindow(Item(IDC_SAVE_REPORT), idle);
        EnableWindow(Item(IDC_REFRESH), idle);
    }

    void Refresh() {
        if (mCheckThread != NULL) {
            return;
        }
        HCURSOR previous = SetCursor(LoadCursor(NULL, IDC_WAIT));
        mModel.Refresh();
        // The note about a saved report belongs to the state before the refresh.
        mSavedNote.clear();
        SetCursor(previous);
        Show();
    }

    // The check's thread sees nothing of the model: it gets what to check and hands
    // the report back through the window's message queue.
    struct CheckJob {
        HWND window;
        GUID interfaceClass;
        uint32_t instance;
        DeviceCheckReport report;
    };

    static DWORD WINAPI CheckThread(void* parameter) {
        CheckJob* job = static_cast<CheckJob*>(parameter);
        // Runs with the default options, so the short stream takes 2000 ms. The report is written
        // into the job before the message is posted, and the window reads it only after that.
        job->report = RunDeviceCheck(job->interfaceClass, job->instance);
        PostMessageW(job->window, WM_APP_CHECKED, 0, 0);
        return 0;
    }

    // Starts at most one check at a time. The job is filled in before the thread exists and is
    // left alone until the thread has ended, which is why it needs no lock.
    void StartCheck() {
        if (mCheckThread != NULL || !mModel.CanCheck()) {
            return;
        }
        mJob.window = mWindow;
        mJob.interfaceClass = mModel.CheckClass();
        mJob.instance = mModel.CheckInstance();
        // Noted before Show disables the buttons, because a disabled button loses the focus.
        // Finished puts it back.
        mFocusBeforeCheck = GetFocus();
        mCheckThread = CreateThread(NULL, 0, &CheckThread, &mJob, 0, NULL);
        if (mCheckThread == NULL) {
            // Without a thread the window waits for the check instead.
            mModel.RunCheck();
            // mCheckThread is NULL here, so Finished is called directly instead of through
            // WM_APP_CHECKED and CheckDone.
            Finished();
            return;
        }
        Show();
    }

    void CheckDone() {
        if (mCheckThread == NULL) {
            return;
        }
        // The message is posted just before the thread returns, so the thread may still be on its
        // way out. The wait is short and makes sure that the report is complete and the thread
        // gone before mJob is used again.
        WaitForSingleObject(mCheckThread, INFINITE);
        CloseHandle(mCheckThread);
        // Cleared before Finished, whose Show would otherwise still draw the check as running and
        // leave the buttons off.
        mCheckThread = NULL;
        mModel.TakeCheck(mJob.report);
        Finished();
    }

    // The common end of a check, with or without a thread. The model must have the result by now,
    // because a waiting report is written from it here.
    void Finished() {
        // Close was asked for during the check and put off; the dialog ends now.
        if (mClosing) {
            EndDialog(mWindow, IDCANCEL);
            return;
        }
        mSavedNote.clear();
        if (!mPendingSave.empty()) {
            // The path is copied and cleared first, so that a later check does not write the same
            // file again.
            const std::wstring path = mPendingSave;
            mPendingSave.clear();
            WriteReport(path);
        }
        Show();
        // The buttons were off while the check ran, and with them the focus.
        if (mFocusBeforeCheck != NULL && IsWindowEnabled(mFocusBeforeCheck)) {
            // WM_NEXTDLGCTL moves the focus the dialog manager's way, which also updates the
            // default button; SetFocus alone would not. It follows Show because the button has to
            // be enabled again.
            SendMessageW(mWindow, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(mFocusBeforeCheck), TRUE);
        }
        mFocusBeforeCheck = NULL;
    }

    void SaveReport() {
        if (mCheckThread != NULL) {
            return;
        }
        wchar_t path[MAX_PATH];
        // The buffer serves both ways: it offers the default name and receives the chosen path.
        lstrcpynW(path, PanelText(TXT_SAVE_DEFAULT_NAME), MAX_PATH);
        std::wstring filter = PanelText(TXT_SAVE_FILTER_TEXT);
        // The filter is a run of label and pattern pairs, each ended by a zero, with one more zero
        // after the last; the string's own terminator supplies that one. The zeros are added as
        // single characters because a literal would end at its first zero.
        filter += L'\0';
        filter += L"*.txt";
        filter += L'\0';
        filter += PanelText(TXT_SAVE_FILTER_ALL);
        filter += L'\0';
        filter += L"*.*";
        filter += L'\0';
        OPENFILENAMEW choice = {};
        choice.lStructSize = sizeof(choice);
        choice.hwndOwner = mWindow;
        choice.lpstrFilter = filter.c_str();
        choice.lpstrFile = path;
        choice.nMaxFile = MAX_PATH;
        choice.lpstrTitle = PanelText(TXT_SAVE_TITLE);
        choice.lpstrDefExt = L"txt";
        choice.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
        // A cancelled dialog and one that failed to open both end here without a message.
        if (!GetSaveFileNameW(&choice)) {
            return;
        }
        // A report names what the check found: it runs first when it has not yet.
        if (mModel.CanCheck() && !mModel.HasCheck()) {
            // Has to be set before StartCheck: when no thread can be created, the check runs
            // inside that call and Finished looks for the path there.
            mPendingSave = path;
            StartCheck();
            return;
        }
        WriteReport(path);
        Show();
    }

    // Writes the file and leaves the outcome in mSavedNote or a warning, but draws nothing. Both
    // callers call Show afterwards to bring the note into the window.
    void WriteReport(const std::wstring& path) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        std::wstring error;
        if (!WritePanelReport(path, mModel.Report(mProgramPath, now), &error)) {
            Warn(PanelFormat(TXT_SAVE_FAILED, {path, error}));
            return;
        }
        // Starts with a line break because Show puts it directly after the check's status.
        mSavedNote = L"\r\n" + PanelFormat(TXT_SAVED, {path});
    }

    // bit -1: the trace file itself.
    void ChangeTrace(int bit, bool on) {
        std::wstring error;
        const bool changed =
            bit < 0 ? mModel.SetTraceFile(on, &error) : mModel.SetTraceLevel(bit, on, &error);
        // The view is drawn again after a failure too, so a box the user ticked goes back to what
        // the model holds.
        if (!changed) {
            Warn(error);
        }
        // Not from inside the list view's own notification.
        PostMessageW(mWindow, WM_APP_SHOW, 0, 0);
    }

    void OpenTraceFolder() {
        const std::wstring folder = mModel.TraceFolder();
        // Only a folder is opened: the path comes from the registry, and opening
        // anything else there could start a program.
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        // When the folder is empty the warning names the trace file instead, so the user still
        // sees which path was meant.
        if (folder.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            Warn(PanelFormat(TXT_FOLDER_FAILED, {folder.empty() ? mModel.View().traceFile : folder,
                                                 WindowsErrorText(ERROR_PATH_NOT_FOUND)}));
            return;
        }
        SHELLEXECUTEINFOW open = {};
        open.cbSize = sizeof(open);
        // Keeps the system from showing an error box of its own; the warning below is the only
        // one.
        open.fMask = SEE_MASK_FLAG_NO_UI;
        open.hwnd = mWindow;
        open.lpVerb = L"open";
        open.lpFile = folder.c_str();
        open.nShow = SW_SHOWNORMAL;
        if (!ShellExecuteExW(&open)) {
            Warn(PanelFormat(TXT_FOLDER_FAILED, {folder, WindowsErrorText(GetLastError())}));
        }
    }

    void Close() {
        if (mCheckThread != NULL) {
            // The check undoes what it set up on the device before it ends; the
            // window goes once it has.
            mClosing = true;
            // Changes the status line to the closing text at once. Asking to close again during
            // the check only repeats this.
            Show();
            return;
        }
        EndDialog(mWindow, IDCANCEL);
    }

    void Warn(const std::wstring& text) {
        MessageBoxW(mWindow, text.c_str(), mModel.View().title.c_str(), MB_OK | MB_ICONWARNING);
    }

    // Held by reference, so the model must outlive the dialog.
    PanelModel& mModel;
    std::wstring mProgramPath;
    HWND mWindow;
    HANDLE mCheckThread;
    HWND mFocusBeforeCheck;
    HFONT mTitleFont;
    // Shared with the check's thread. As a member it lives as long as the dialog, and the dialog
    // does not end through Close while a check is running.
    CheckJob mJob;
    bool mFilling;
    bool mClosing;
    // Where to write the report once the running check is done; empty when no save is waiting.
    std::wstring mPendingSave;
    std::wstring mSavedNote;
    // The stream text last put into the control, which ShowStream compares with so that an
    // unchanged text causes no redraw.
    std::wstring mStreamText;
};

} // namespace

// Shows the panel and returns when it is closed. Returns false with the system's error code in
// *error when the dialog could not be created.
bool RunPanelDialog(HINSTANCE instance, PanelModel& model, const std::wstring& programPath,
                    DWORD* error) {
    // A local object is enough, since DialogBoxParamW returns only after the window is gone.
    PanelDialog dialog(model, programPath);
    // Clears an error left by an earlier call, so that the code read after a failed start is not a
    // stale one.
    SetLastError(ERROR_SUCCESS);
    const INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_PANEL), NULL,
                                           &PanelDialog::Proc, reinterpret_cast<LPARAM>(&dialog));
    // The dialog ends only with IDCANCEL; 0 and -1 mean it never opened.
    if (result == IDCANCEL) {
        return true;
    }
    *error = GetLastError();
    return false;
}
