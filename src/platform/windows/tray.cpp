// The notification-area icon on Shell_NotifyIconW: a hidden window owns the icon and runs the
// message loop on the thread that calls run(). The menu lives in memory under a lock and is
// built afresh each time it opens, so titles can change from any thread.
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray.hpp"
#include "platform/windows/win_util.hpp"

#include <shellapi.h>
#include <windowsx.h>

namespace inkfold {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse and keyboard events
constexpr UINT kUpdateIcon = WM_APP + 2;   // icon or tooltip changed
constexpr UINT kIconId = 1;

// An entry is known by its position: WindowsTrayItem keeps the index, and showMenu uses index + 1
// as the command id. Entries are therefore only ever appended; removing or reordering them would
// make items and clicks reach the wrong entry.
struct Entry {
  bool separator = false;
  std::wstring title;
  std::wstring tooltip;  // kept with the entry; classic popup menus have no per-entry tooltips
  bool enabled = true;
  std::function<void()> onClick;
};

// Shared between the tray, its menu items and the window procedure. Setters may run on any thread,
// so mu guards the fields they touch; taskbarCreated is set before the window exists and not
// changed while its messages are handled.
struct TrayState {
  std::mutex mu;
  std::vector<uint8_t> ico;
  std::wstring tooltip;
  std::vector<Entry> entries;
  std::function<void()> onLeftClick;
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  bool runStarted = false;
  bool quitRequested = false;
  UINT taskbarCreated = 0;

  // Call with mu held, since it reads hwnd. Posting returns at once, whereas sending would wait
  // for the window procedure, which takes the same lock. Before the window exists nothing is
  // posted, and loop() picks up the stored icon and tooltip itself.
  void notify(UINT message) {
    if (hwnd != nullptr) ::PostMessageW(hwnd, message, 0, 0);
  }
};

// The icon image inside ICO bytes: the first directory entry's bitmap.
HICON iconFromIco(const std::vector<uint8_t>& ico) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(ico[at]) | (static_cast<uint32_t>(ico[at + 1]) << 8) |
           (static_cast<uint32_t>(ico[at + 2]) << 16) | (static_cast<uint32_t>(ico[at + 3]) << 24);
  };
  // 22 bytes are the 6-byte header plus one 16-byte directory entry, the least that the reads
  // below need. Byte 2 must mark an icon and byte 4 holds the low part of the image count.
  if (ico.size() < 22 || ico[2] != 1 || ico[4] == 0) return nullptr;
  uint32_t size = u32(14);
  uint32_t offset = u32(18);
  // Checking the offset first keeps the subtraction from wrapping; adding offset and size in 32
  // bits could overflow and pass.
  if (offset > ico.size() || size > ico.size() - offset) return nullptr;
  // The directory stores each dimension in one byte, where 0 stands for 256.
  int width = ico[6] == 0 ? 256 : ico[6];
  int height = ico[7] == 0 ? 256 : ico[7];
  return ::CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset), size, TRUE, 0x00030000, width, height,
                                    LR_DEFAULTCOLOR);
}

class WindowsTray;

// Refers to its entry by index and to the tray weakly, so calls made after the tray is gone do
// nothing. A change shows the next time the menu opens, because showMenu builds it from the
// entries.
class WindowsTrayItem : public TrayMenuItem {
 public:
  WindowsTrayItem(std::weak_ptr<TrayState> state, size_t index) : state_(std::move(state)), index_(index) {}
  void setTitle(std::string_view title) override {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mu);
      s->entries[index_].title = win::widen(title);
    }
  }
  void disable() override {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->mu);
      s->entries[index_].enabled = false;
    }
  }

 private:
  std::weak_ptr<TrayState> state_;
  size_t index_;
};

// The caller holds mu; it is not taken here because std::mutex is not recursive.
NOTIFYICONDATAW iconData(TrayState& s) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = s.hwnd;
  nid.uID = kIconId;
  // Under version 4 behaviour the standard tooltip appears only when NIF_SHOWTIP is given.
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kIconMessage;
  // Missing or unusable ICO bytes leave s.icon null, and the system's stock application icon
  // stands in.
  nid.hIcon = s.icon != nullptr ? s.icon : ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  // The text is cut one short of the array, so the zeroed last element remains as terminator.
  std::wstring tip = s.tooltip.substr(0, std::size(nid.szTip) - 1);
  std::copy(tip.begin(), tip.end(), nid.szTip);
  return nid;
}

void addIcon(TrayState& s) {
  NOTIFYICONDATAW nid = iconData(s);
  ::Shell_NotifyIconW(NIM_ADD, &nid);
  // The version can be set only once the icon exists, and it has to be set again after every add.
  // It selects the message layout that trayWindowProc decodes.
  nid.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
}

void showMenu(TrayState& s, HWND hwnd, int x, int y) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  {
    // The lock covers only the building of the menu. TrackPopupMenuEx dispatches messages while
    // the menu is open, and a kUpdateIcon handled then on this same thread needs mu.
    std::lock_guard lock(s.mu);
    for (size_t i = 0; i < s.entries.size(); ++i) {
      const Entry& e = s.entries[i];
      if (e.separator) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        ::AppendMenuW(menu, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED), i + 1, e.title.c_str());
      }
    }
  }
  // Without the foreground the menu would not close when the user clicks elsewhere.
  ::SetForegroundWindow(hwnd);
  // The chosen id is returned rather than sent as a message, and 0 means nothing was chosen. That
  // is why ids start at 1: the entry at index 2 has id 3 and is found again as 3 - 1.
  UINT chosen = static_cast<UINT>(
      ::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, x, y, hwnd, nullptr));
  ::PostMessageW(hwnd, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (chosen == 0) return;
  std::function<void()> handler;
  {
    // The entry is checked again because another thread may have disabled it while the menu was
    // open. The handler is copied and runs after the lock is released, so it can itself call
    // setTitle(), disable() or quit().
    std::lock_guard lock(s.mu);
    size_t index = chosen - 1;
    if (index < s.entries.size() && s.entries[index].enabled && !s.entries[index].separator) {
      handler = s.entries[index].onClick;
    }
  }
  if (handler) handler();
}

LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    // The state pointer given to CreateWindowExW is stored here. Messages that arrive before
    // WM_NCCREATE find a null pointer below and get default handling.
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* s = reinterpret_cast<TrayState*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (s == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == kIconMessage) {
    // Version 4: the event is in the low word of lParam, the anchor point in wParam. A right
    // click arrives as WM_CONTEXTMENU (also from the keyboard); WM_RBUTTONUP is left alone so
    // the menu never opens twice.
    switch (LOWORD(lParam)) {
      case WM_CONTEXTMENU:
        showMenu(*s, hwnd, GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
        return 0;
      case WM_LBUTTONUP: {
        std::function<void()> handler;
        {
          std::lock_guard lock(s->mu);
          handler = s->onLeftClick;
        }
        if (handler) {
          handler();
        } else {
          showMenu(*s, hwnd, GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
        }
        return 0;
      }
      default:
        return 0;
    }
  }
  if (message == kUpdateIcon) {
    std::lock_guard lock(s->mu);
    // Bytes that yield no icon leave the previous one in place; a tooltip change also comes
    // through here and rebuilds the same image.
    HICON fresh = iconFromIco(s->ico);
    if (fresh != nullptr) {
      if (s->icon != nullptr) ::DestroyIcon(s->icon);
      s->icon = fresh;
    }
    NOTIFYICONDATAW nid = iconData(*s);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    return 0;
  }
  // The id is registered at run time, so it cannot be a case label; 0 means registration failed.
  if (s->taskbarCreated != 0 && message == s->taskbarCreated) {
    // Explorer restarted: the notification area is new and empty.
    std::lock_guard lock(s->mu);
    addIcon(*s);
    return 0;
  }
  switch (message) {
    case WM_CLOSE: {
      // The window and the id identify the icon, so it is removed while the window still exists.
      // DestroyWindow then delivers WM_DESTROY, whose quit message ends the loop in loop().
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = hwnd;
      nid.uID = kIconId;
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
      ::DestroyWindow(hwnd);
      return 0;
    }
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

class WindowsTray : public Tray {
 public:
  WindowsTray() : state_(std::make_shared<TrayState>()) {}

  void setIcon(std::span<const uint8_t> ico) override {
    std::lock_guard lock(state_->mu);
    state_->ico.assign(ico.begin(), ico.end());
    state_->notify(kUpdateIcon);
  }

  void setTooltip(std::string_view tooltip) override {
    std::lock_guard lock(state_->mu);
    state_->tooltip = win::widen(tooltip);
    state_->notify(kUpdateIcon);
  }

  std::shared_ptr<TrayMenuItem> addMenuItem(std::string_view title, std::string_view tooltip,
                                            std::function<void()> onClick) override {
    std::lock_guard lock(state_->mu);
    state_->entries.push_back(Entry{false, win::widen(title), win::widen(tooltip), true, std::move(onClick)});
    // The index is taken under the same lock as the append, so a concurrent addMenuItem() cannot
    // shift it.
    return std::make_shared<WindowsTrayItem>(state_, state_->entries.size() - 1);
  }

  void addSeparator() override {
    std::lock_guard lock(state_->mu);
    state_->entries.push_back(Entry{true, L"", L"", false, {}});
  }

  void setOnLeftClick(std::function<void()> handler) override {
    std::lock_guard lock(state_->mu);
    state_->onLeftClick = std::move(handler);
  }

  // Blocks until the tray is closed. A second run, or one after quit(), shows no icon but still
  // calls onExit.
  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    bool show = false;
    {
      std::lock_guard lock(state_->mu);
      show = !state_->quitRequested && !state_->runStarted;
      state_->runStarted = true;
    }
    if (show) loop(onReady);
    if (onExit) onExit();
  }

  // May be called from any thread, and repeated calls do nothing. With no window yet, the flag
  // alone carries the request to run() or loop().
  void quit() override {
    std::lock_guard lock(state_->mu);
    if (state_->quitRequested) return;
    state_->quitRequested = true;
    if (state_->hwnd != nullptr) ::PostMessageW(state_->hwnd, WM_CLOSE, 0, 0);
  }

 private:
  void loop(const std::function<void()>& onReady) {
    static constexpr wchar_t kClassName[] = L"InkfoldAgentTrayWindow";
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = trayWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    ::RegisterClassExW(&wc);  // a second tray finds the class registered already
    // Registered before the window is created, because the window procedure compares messages with
    // it.
    state_->taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window rather than a message-only one: only those hear TaskbarCreated.
    HWND hwnd = ::CreateWindowExW(0, kClassName, L"Inkfold Agent", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, state_.get());
    if (hwnd == nullptr) return;
    bool quitEarly = false;
    {
      // Storing hwnd and reading quitRequested under one lock closes a gap: a quit() that came
      // earlier found no window and is caught by quitEarly, while a later one sees hwnd and posts
      // WM_CLOSE itself.
      std::lock_guard lock(state_->mu);
      state_->hwnd = hwnd;
      state_->icon = iconFromIco(state_->ico);
      addIcon(*state_);
      quitEarly = state_->quitRequested;
    }
    if (quitEarly) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    if (onReady) onReady();
    MSG msg;
    // GetMessageW returns 0 for the quit message and -1 on an error; both end the loop.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    std::lock_guard lock(state_->mu);
    // Later setters find no window and post nothing to the destroyed one.
    state_->hwnd = nullptr;
    if (state_->icon != nullptr) ::DestroyIcon(state_->icon);
    state_->icon = nullptr;
  }

  std::shared_ptr<TrayState> state_;
};

}  // namespace

std::unique_ptr<Tray> newPlatformTray() { return std::make_unique<WindowsTray>(); }

}  // namespace inkfold
