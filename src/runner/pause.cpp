// The pause rules against the presence source, and the pause by hand.
#include "runner/pause.hpp"

#include "platform/local_time.hpp"

namespace inkfold {

// Works out whether work is paused from two inputs: the configured rules, read against the clock
// and the presence source, and a pause by hand that ends at a set time. check() refreshes the rule
// result when its period has passed and stores it; check() and current() both lay the pause by
// hand over that stored result. mu_ guards only the stored result and the manual end time. The
// timing, program and noted-rule fields are used without it, so check() must stay on one thread.
Json toJson(const PauseState& s) {
  Json j = Json::object();
  j["paused"] = s.paused;
  j["reason"] = s.reason;
  j["until"] = s.untilMs ? Json(*s.untilMs) : Json(nullptr);
  return j;
}

PauseController::PauseController(PauseControllerOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.wallNow) options_.wallNow = [] { return std::chrono::system_clock::now(); };
  if (!options_.minuteOfDay) options_.minuteOfDay = localMinuteOfDay;
}

void PauseController::noteOnce(std::string_view rule, std::string_view what) {
  if (options_.logger == nullptr || !noted_.insert(std::string(rule)).second) return;
  options_.logger->info("pause rule cannot be applied on this system", {{"rule", std::string(rule)}, {"reason", std::string(what)}});
}

std::optional<std::string> PauseController::runningProgram() {
  const auto now = options_.now();
  // The last answer is reused, even "none found": with a 10 s period, a program closed 3 s after a
  // listing still pauses work for about 7 s more.
  if (programsAt_ && now - *programsAt_ < options_.programsEvery) return program_;
  // Set before the listing, so a failed one also waits a full period before the next try.
  programsAt_ = now;
  program_.reset();
  auto names = options_.presence->programNames();
  if (!names) {
    noteOnce(kPausePrograms, "the running programs cannot be listed");
    return program_;
  }
  for (const auto& wanted : options_.rules.Programs) {
    for (const auto& running : *names) {
      if (programNameMatches(running, wanted)) return program_ = running;
    }
  }
  return program_;
}

PauseState PauseController::ruleState() {
  const PauseConfig& r = options_.rules;
  auto paused = [](std::string_view reason, std::string program = {}) {
    return PauseState{true, std::string(reason), std::nullopt, std::move(program)};
  };
  // The first rule that holds gives the reason and later ones are not asked. Hours need no
  // presence source, so they apply even when it is null.
  if (!r.Windows.empty() && insideHourWindows(r.Windows, options_.minuteOfDay(options_.wallNow()))) {
    return paused(kPauseHours);
  }
  PresenceSource* presence = options_.presence.get();
  if (presence == nullptr) return {};
  if (r.OnBattery) {
    auto battery = presence->onBattery();
    if (!battery) noteOnce(kPauseOnBattery, "the power source cannot be read");
    // An unreadable state counts as not on battery, so work goes on.
    if (battery.value_or(false)) return paused(kPauseOnBattery);
  }
  if (r.FullScreen) {
    auto full = presence->fullScreen();
    if (!full) noteOnce(kPauseFullScreen, "a full-screen program cannot be recognised");
    if (full.value_or(false)) return paused(kPauseFullScreen);
  }
  if (r.UserActive > std::chrono::nanoseconds(0)) {
    auto idle = presence->idleTime();
    if (!idle) noteOnce(kPauseUserActive, "keyboard and mouse use cannot be read");
    if (idle && *idle < r.UserActive) return paused(kPauseUserActive);
  }
  if (!r.Programs.empty()) {
    if (auto program = runningProgram()) return paused(kPausePrograms, *program);
  }
  return {};
}

PauseState PauseController::withManual(PauseState fromRules) const {
  if (!manualUntil_) return fromRules;
  const auto now = options_.now();
  if (now >= *manualUntil_) return fromRules;
  // The end as a date, from the steady clock's remainder: a clock set while paused moves the
  // date shown, never the pause's length.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*manualUntil_ - now);
  const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(options_.wallNow().time_since_epoch()) + left;
  return PauseState{true, std::string(kPauseManual), until.count(), {}};
}

PauseState PauseController::check() {
  const auto now = options_.now();
  const bool due = !checkedAt_ || now - *checkedAt_ >= options_.checkEvery;
  std::optional<PauseState> fromRules;
  if (due) {
    checkedAt_ = now;
    // Runs before mu_ is taken, so a slow system query does not hold up current() or pauseFor() on
    // other threads.
    fromRules = ruleState();
  }
  std::lock_guard lock(mu_);
  if (manualUntil_ && options_.now() >= *manualUntil_) manualUntil_.reset();
  if (fromRules) rules_ = std::move(*fromRules);
  return withManual(rules_);
}

PauseState PauseController::current() const {
  std::lock_guard lock(mu_);
  return withManual(rules_);
}

void PauseController::pauseFor(Clock::duration length) {
  std::lock_guard lock(mu_);
  // Replaces the earlier end rather than adding to it: 30 minutes asked for again after 20 ends at
  // minute 50, not 60.
  manualUntil_ = options_.now() + length;
}

void PauseController::resumeByHand() {
  std::lock_guard lock(mu_);
  manualUntil_.reset();
}

}  // namespace inkfold
