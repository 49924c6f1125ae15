// Presence on Linux: programs from /proc, battery from the power-supply class in sysfs, input
// idle time from the X screen-saver extension when a display is set (loaded at run time, so
// an agent without X libraries still runs). No full-screen answer.
#include <dlfcn.h>

#include <mutex>

#include "platform/environment.hpp"
#include "platform/presence.hpp"

namespace inkfold {

namespace {

// The X screen saver's record, as libXss fills it (our own declaration of its layout).
struct XssInfo {
  unsigned long window;
  int state;
  int kind;
  unsigned long tilOrSince;
  unsigned long idle;  // milliseconds since the last input
  unsigned long eventMask;
};

// libX11 and libXss loaded once per source. The display is opened for each question and closed
// again: Xlib ends the process when a display it holds goes away (the owner logs out), so none
// is held between questions. A display that cannot be opened gives no answer.
class XIdle {
 public:
  XIdle() {
    auto display = lookupEnv("DISPLAY");
    if (!display || display->empty()) return;
    x11_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    xss_ = ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (x11_ == nullptr || xss_ == nullptr) return;
    open_ = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11_, "XOpenDisplay"));
    root_ = reinterpret_cast<unsigned long (*)(void*)>(::dlsym(x11_, "XDefaultRootWindow"));
    close_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XCloseDisplay"));
    query_ = reinterpret_cast<int (*)(void*, unsigned long, XssInfo*)>(::dlsym(xss_, "XScreenSaverQueryInfo"));
    usable_ = open_ != nullptr && root_ != nullptr && close_ != nullptr && query_ != nullptr;
  }
  ~XIdle() {
    if (xss_ != nullptr) ::dlclose(xss_);
    if (x11_ != nullptr) ::dlclose(x11_);
  }
  XIdle(const XIdle&) = delete;
  XIdle& operator=(const XIdle&) = delete;

  std::optional<std::chrono::milliseconds> idle() {
    if (!usable_) return std::nullopt;
    void* display = open_(nullptr);
    if (display == nullptr) return std::nullopt;
    XssInfo info{};
    const bool answered = query_(display, root_(display), &info) != 0;
    close_(display);
    if (!answered) return std::nullopt;
    return std::chrono::milliseconds(info.idle);
  }

 private:
  void* x11_ = nullptr;
  void* xss_ = nullptr;
  bool usable_ = false;
  void* (*open_)(const char*) = nullptr;
  unsigned long (*root_)(void*) = nullptr;
  int (*close_)(void*) = nullptr;
  int (*query_)(void*, unsigned long, XssInfo*) = nullptr;
};

class LinuxPresence : public PresenceSource {
 public:
  std::optional<std::chrono::milliseconds> idleTime() override {
    std::call_once(xOnce_, [this] { x_ = std::make_unique<XIdle>(); });
    return x_->idle();
  }
  std::optional<bool> fullScreen() override { return std::nullopt; }
  std::optional<bool> onBattery() override { return onBatteryFromPowerSupplies("/sys/class/power_supply"); }
  std::optional<std::vector<std::string>> programNames() override { return programNamesFromProc("/proc"); }

 private:
  std::once_flag xOnce_;
  std::unique_ptr<XIdle> x_;
};

}  // namespace

std::unique_ptr<PresenceSource> newSystemPresence() { return std::make_unique<LinuxPresence>(); }

bool programNameMatches(std::string_view running, std::string_view wanted) { return running == wanted; }

}  // namespace inkfold
