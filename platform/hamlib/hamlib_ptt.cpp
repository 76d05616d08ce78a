#include "platform/hamlib/hamlib_ptt.h"

#include <hamlib/rig.h>

#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <mutex>

#include "platform/posix/process_signals.h"

namespace sonvex {
namespace {

// A rigctld on the same machine answers in milliseconds; Hamlib's own
// network time-out is many seconds, too long to notice a daemon that has
// stopped. A radio behind it has its own, in the daemon.
constexpr const char* kDaemonTimeoutMs = "1500";
constexpr const char* kDaemonRetries = "0";
// A radio on a serial line answers a short command in tens of milliseconds;
// the models' own time-outs and retries (up to seconds) would hold an off
// back behind an on that goes unanswered. The retries are this object's own,
// each taking the last state asked for.
constexpr const char* kDirectTimeoutMs = "250";
constexpr const char* kDirectRetries = "0";
using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kOffBound = 2000ms;   // an off re-sent until it reads off
constexpr std::chrono::milliseconds kOffSpacing = 50ms;   // between those re-sends
constexpr std::chrono::milliseconds kReadBackDelay = 550ms;  // from an off to the read that confirms it
constexpr std::chrono::milliseconds kOneOff = kReadBackDelay + 300ms;  // a retry: one off and its read
constexpr std::chrono::milliseconds kCloseMargin = 400ms; // the last command's own time before Close's limit
constexpr std::chrono::milliseconds kFirstPause = 250ms;  // before a failed command or open is tried again
constexpr std::chrono::milliseconds kLongestPause = 1000ms;
constexpr const char* kCheckDaemon = "Check that rigctld runs and reaches its radio.";
constexpr const char* kStartDaemon =
    "Start rigctld first, for example:\n"
    "rigctld -m MODEL -r /dev/ttyUSB0\n"
    "(the model number as rigctl -l lists it; add -P RIG only for a model whose Hamlib entry "
    "keys another way, as the dummy radio -m 1 does).";
constexpr const char* kCheckModel = "Check the model number with rigctl -l.";

std::string HamlibSays(int rc) {
  // rigerror() adds Hamlib's recent debug lines; rigerror2() is the text alone.
  std::string text = rigerror2(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return " (Hamlib: " + text + ")";
}

bool Unanswered(int rc) {
  const int e = rc < 0 ? -rc : rc;
  return e == RIG_ETIMEOUT || e == RIG_EIO || e == RIG_EPROTO || e == RIG_BUSERROR || e == RIG_EPOWER;
}

std::string SpeedAdvice(const CatTarget& t) {
  const std::string model = "model " + std::to_string(t.model);
  return t.baud > 0 ? "Check that the radio is on, that its CAT speed is " + std::to_string(t.baud) +
                          " baud (or change the baud rate at the end of the value), and that " + model +
                          " is this radio: a wrong model number talks a protocol the radio does not "
                          "answer (rigctl -l lists them)."
                    : "Check that the radio is on, that its CAT speed is the model's default (or give "
                      "the baud rate at the end of the value, hamlib:MODEL:DEVICE:BAUD), and that " +
                          model +
                          " is this radio: a wrong model number talks a protocol the radio does not "
                          "answer (rigctl -l lists them).";
}

std::string OpenFailure(const CatTarget& t, int rc) {
  const std::string who = DescribeCatTarget(t);
  if (t.daemon && (rc == -RIG_ETIMEOUT || rc == RIG_ETIMEOUT)) {
    return "The rigctld at " + t.device + " takes the connection but does not answer" + HamlibSays(rc) +
           ".\nIt may be stopped or stuck: restart it.";
  }
  if (t.daemon) return "No rigctld answers at " + t.device + HamlibSays(rc) + ".\n" + kStartDaemon;
  const int e = rc < 0 ? -rc : rc;
  if (e == RIG_EIO)
    return who + " cannot be opened" + HamlibSays(rc) +
           ".\nCheck the device path. Serial ports need this user in the dialout group "
           "(sudo usermod -aG dialout $USER, then log in again), and no other program may hold the port.";
  if (Unanswered(rc)) return who + " does not answer" + HamlibSays(rc) + ".\n" + SpeedAdvice(t);
  return who + " cannot be used" + HamlibSays(rc) + ".\n" + kCheckModel;
}

std::string FirstPttFailure(const CatTarget& t, int rc) {
  const std::string who = DescribeCatTarget(t);
  if (Unanswered(rc)) {
    return who + " does not answer" + HamlibSays(rc) + ".\n" +
           (t.daemon ? kCheckDaemon : SpeedAdvice(t));
  }
  return who + " refuses push-to-talk" + HamlibSays(rc) + ".\n" +
         (t.daemon ? "Check rigctld's -m model number with rigctl -l. A model that keys by CAT command "
                     "needs nothing more; one whose Hamlib entry names another way to key (the dummy "
                     "radio, -m 1) needs rigctld's -P RIG."
                   : kCheckModel);
}

}  // namespace

struct HamlibPtt::State {
  using Clock = std::chrono::steady_clock;

  explicit State(MessagePoster& p) : poster(p) {}

  // Shared with the window's thread, under `lock`.
  std::mutex lock;
  std::condition_variable wake, finished;
  bool want = false;           // the state the tone has now
  std::uint64_t wantId = 0;    // the number of the last request
  bool closing = false;
  Clock::time_point closeBy{};
  bool ended = false;          // the worker has closed the radio and stopped
  bool endedUnkeyed = false;
  std::uint64_t readAsked = 0, readDone = 0;
  std::optional<bool> read;
  std::string error;
  MessagePoster& poster;
  HWND window = 0;
  CatTarget target;
  std::function<std::string(const std::string&)> checkPort;

  // The worker's own.
  RIG* rig = nullptr;
  bool opened = false;        // the connection stands now
  bool usable = false;        // the first open worked and the radio keys
  bool canRead = false;       // the backend reads PTT back
  bool tookOn = false;        // an on was acknowledged once
  bool mayBeKeyed = false;    // an on went out since the last confirmed off
  bool keyed = false;         // the radio acknowledged the on now standing
  std::uint64_t ackedId = 0;  // the last request reported as PTT_KEYED
  bool troubleShown = false;  // one report for a loss, none for each retry
  bool unconfirmedShown = false;
  bool retrying = false;      // the last attempt failed: the next waits
  bool retryWant = false;     // ...for this state
  Clock::time_point retryAt{}, reopenAt{};
  std::chrono::milliseconds pause = kFirstPause;

  void Post(WPARAM report, LPARAM lParam = 0) {
    std::lock_guard<std::mutex> hold(lock);
    if (!closing) poster.PostMessage(window, WM_PTT_REPORT, report, lParam);
  }
  void Report(WPARAM report, std::string why) {
    std::lock_guard<std::mutex> hold(lock);
    error = std::move(why);
    if (!closing) poster.PostMessage(window, WM_PTT_REPORT, report, 0);
  }
  void Fail(std::string why) {
    usable = false;
    DoClose();
    Report(PTT_OPEN_FAILED, std::move(why));
  }
  void Configure(const char* name, const std::string& value) {
    rig_set_conf(rig, rig_token_lookup(rig, name), value.c_str());
  }

  // The connection is gone rather than slow: the device went away, or the
  // daemon's socket broke. A daemon that answers with an error, or late,
  // keeps its connection: what it still owes is flushed before the next
  // command, and a reopen would queue behind the same busy radio.
  bool Broken(int rc) const {
    const int e = rc < 0 ? -rc : rc;
    if (target.daemon) return e == RIG_EIO || e == RIG_EPROTO;
    return e == RIG_EIO || e == RIG_EPOWER;
  }

  // Hamlib's timing for one short command, after the open: a PTT command
  // must not hold back the next one for seconds.
  void PttTiming() {
    Configure("timeout", target.daemon ? kDaemonTimeoutMs : kDirectTimeoutMs);
    Configure("retry", target.daemon ? kDaemonRetries : kDirectRetries);
    // Every read is the radio's answer, never Hamlib's memory of its own command.
    rig_set_cache_timeout_ms(rig, HAMLIB_CACHE_ALL, 0);
  }

  int OpenRig() {
    if (!target.daemon && rig->state.rigport.type.rig == RIG_PORT_SERIAL && checkPort) {
      if (std::string why = checkPort(target.device); !why.empty()) return -RIG_EIO;
    }
    const int rc = rig_open(rig);
    if (rc == RIG_OK) {
      opened = true;
      PttTiming();
    }
    return rc;
  }

  bool DoOpen() {
    rig_set_debug(RIG_DEBUG_NONE);
    rig = rig_init(target.daemon ? RIG_MODEL_NETRIGCTL : static_cast<rig_model_t>(target.model));
    if (rig == nullptr) {
      Fail("Hamlib knows no radio model " + std::to_string(target.model) + ".\n" + kCheckModel);
      return false;
    }
    // A serial radio's device gets the keying port's checks first: opening
    // an arbitrary device can arm it (a watchdog) or block.
    if (!target.daemon && rig->state.rigport.type.rig == RIG_PORT_SERIAL && checkPort) {
      if (std::string why = checkPort(target.device); !why.empty()) {
        Fail(DescribeCatTarget(target) + " cannot be used.\n" + why);
        return false;
      }
    }
    Configure("rig_pathname", target.device);
    // Keyed by command: a model that names no CAT push-to-talk of its own
    // (the dummy) is told to use it; one that has a data-port form keeps it.
    const ptt_type_t own = rig->state.pttport.type.ptt;
    if (!target.daemon && own != RIG_PTT_RIG && own != RIG_PTT_RIG_MICDATA) Configure("ptt_type", "RIG");
    // Nothing else of the radio is used: no second device for carrier detect.
    if (!target.daemon) Configure("dcd_type", "NONE");
    if (target.baud > 0) Configure("serial_speed", std::to_string(target.baud));
    if (target.daemon) {
      Configure("timeout", kDaemonTimeoutMs);
      Configure("retry", kDaemonRetries);
    }
    if (const int rc = rig_open(rig); rc != RIG_OK) {
      Fail(OpenFailure(target, rc));
      return false;
    }
    opened = true;
    PttTiming();
    canRead = rig->caps->get_ptt != nullptr;
    // Where PTT reads back, the read shows at once whether the radio (or
    // the daemon's) answers and keys by command; nothing is sent to it.
    if (canRead) {
      ptt_t ptt = RIG_PTT_OFF;
      if (const int rc = rig_get_ptt(rig, RIG_VFO_CURR, &ptt); rc != RIG_OK) {
        Fail(FirstPttFailure(target, rc));
        return false;
      }
    }
    usable = true;
    return true;
  }

  // Opens the connection again after a loss, no sooner than the pause allows.
  bool EnsureOpen() {
    if (opened) return true;
    if (Clock::now() < reopenAt) return false;
    if (OpenRig() == RIG_OK) return true;
    reopenAt = Clock::now() + pause;
    return false;
  }
  void Lose() {
    if (!opened) return;
    rig_close(rig);
    opened = false;
  }

  void Trouble(int rc) {
    if (Broken(rc)) Lose();
    if (troubleShown) return;
    troubleShown = true;
    Report(PTT_LOST, DescribeCatTarget(target) + " stopped answering" + HamlibSays(rc) + ".\n" +
                         (Broken(rc) ? std::string("The connection is opened again until it works")
                                     : std::string("Push-to-talk is sent again until the radio answers")) +
                         "; the tone goes on meanwhile.\n" + (target.daemon ? kCheckDaemon : SpeedAdvice(target)));
  }
  void Recovered() {
    troubleShown = false;
    unconfirmedShown = false;
    retrying = false;
    pause = kFirstPause;
  }
  void RetryLater(bool on) {
    retrying = true;
    retryWant = on;
    retryAt = Clock::now() + pause;
    pause = std::min(pause * 2, kLongestPause);
  }

  void TryOn(std::uint64_t id) {
    if (!EnsureOpen()) return RetryLater(true);
    // From the moment it is sent, the radio may be keyed whatever comes back.
    mayBeKeyed = true;
    const int rc = rig_set_ptt(rig, RIG_VFO_CURR, RIG_PTT_ON);
    if (rc == RIG_OK) {
      tookOn = true;
      keyed = true;
      Recovered();
      ackedId = id;
      Post(PTT_KEYED, static_cast<LPARAM>(id));
      return;
    }
    // A radio that refuses the first on is no radio to key. (A daemon's
    // read at the start can pass from its own copy of the state even where
    // its radio cannot be keyed.)
    if (!tookOn && !Unanswered(rc)) return Fail(FirstPttFailure(target, rc));
    Trouble(rc);
    RetryLater(true);
  }

  // Off, then read back, until it reads off or `until` passes; false when
  // it was not confirmed. Gives way to an on asked meanwhile unless ending.
  bool TryOff(Clock::time_point until, bool ending) {
    keyed = false;
    int sentOk = 0;
    for (;;) {
      if (!ending && Superseded()) return false;
      if (EnsureOpen()) {
        const int rc = rig_set_ptt(rig, RIG_VFO_CURR, RIG_PTT_OFF);
        if (rc == RIG_OK && canRead) {
          // Hamlib's Kenwood backend answers a PTT read from its copy of the
          // last status read for 500 ms, and a daemon from the state it was
          // last told for as long: the read that confirms comes later.
          // Without the time left for that read, the off is sent again instead.
          if (Clock::now() + kReadBackDelay < until) {
            if (!Pause(Clock::now() + kReadBackDelay, ending)) return false;
            ptt_t ptt = RIG_PTT_ON;
            const int got = rig_get_ptt(rig, RIG_VFO_CURR, &ptt);
            if (got == RIG_OK && ptt == RIG_PTT_OFF) break;
            if (got != RIG_OK) Trouble(got);
          }
        } else if (rc == RIG_OK) {
          // No read-back: a second off stands in for the confirmation.
          if (++sentOk >= 2) break;
          continue;
        } else {
          Trouble(rc);
        }
      }
      if (Clock::now() >= until) {
        if (!ending) RetryLater(false);
        return false;
      }
      if (!Pause(Clock::now() + kOffSpacing, ending)) return false;
    }
    mayBeKeyed = false;
    Recovered();
    return true;
  }
  // Waits until `t`; false if an on is asked meanwhile (unless ending).
  bool Pause(Clock::time_point t, bool ending) {
    std::unique_lock<std::mutex> hold(lock);
    wake.wait_until(hold, t, [&] { return !ending && want && !closing; });
    return ending || !want || closing;
  }
  bool Superseded() {
    std::lock_guard<std::mutex> hold(lock);
    return want && !closing;
  }
  void Unconfirmed() {
    if (unconfirmedShown) return;
    unconfirmedShown = true;
    Report(PTT_UNCONFIRMED, DescribeCatTarget(target) +
                                " did not confirm push-to-talk off: it may still be transmitting.\n"
                                "Sonvex keeps sending off until the radio confirms it. Check the radio now; "
                                "the usual causes are a CAT cable whose receive line is broken, a radio busy "
                                "in a menu, or a wrong model number (rigctl -l lists them)" +
                                (target.daemon ? std::string(" in rigctld's -m") : std::string()) + ".");
  }

  std::optional<bool> DoRead() {
    ptt_t ptt = RIG_PTT_OFF;
    if (rig == nullptr || !opened || rig_get_ptt(rig, RIG_VFO_CURR, &ptt) != RIG_OK) return std::nullopt;
    return ptt != RIG_PTT_OFF;
  }
  void DoClose() {
    if (rig == nullptr) return;
    if (opened) rig_close(rig);
    rig_cleanup(rig);
    rig = nullptr;
    opened = false;
  }

  // Whether there is something to do for the state wanted now: an off
  // and an on overtaken while the radio stayed keyed still want the newest
  // on acknowledged.
  bool Pending(bool on) const { return on ? !keyed || ackedId != wantId : mayBeKeyed; }

  void Run() {
    KeepSignalsOffThisThread();
    DoOpen();
    for (;;) {
      bool on = false, reading = false, ending = false, again = false;
      std::uint64_t id = 0;
      {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
          // Sets first, so that a read tells the state asked before it;
          // a set that waits for its retry lets reads and the end go first.
          Clock::time_point due = Clock::time_point::max();
          if (!closing && usable && Pending(want)) {
            again = retrying && want == retryWant;
            if (!again || Clock::now() >= retryAt) break;
            due = retryAt;
          }
          if (readAsked > readDone) {
            reading = true;
            break;
          }
          if (closing) {
            ending = true;
            break;
          }
          if (due == Clock::time_point::max()) {
            wake.wait(hold);
          } else {
            wake.wait_until(hold, due);
          }
        }
        on = want;
        id = wantId;
      }
      if (reading) {
        const std::optional<bool> value = DoRead();
        {
          std::lock_guard<std::mutex> hold(lock);
          read = value;
          readDone = readAsked;
        }
        finished.notify_all();
      } else if (ending) {
        return End();
      } else if (on && keyed) {
        ackedId = id;
        Post(PTT_KEYED, static_cast<LPARAM>(id));
      } else if (on) {
        TryOn(id);
      } else if (!TryOff(Clock::now() + (again ? kOneOff : kOffBound), false) && !Superseded()) {
        Unconfirmed();
      }
    }
  }

  void End() {
    Clock::time_point until;
    {
      std::lock_guard<std::mutex> hold(lock);
      until = closeBy - kCloseMargin;
    }
    const bool unkeyed = !usable || !mayBeKeyed || TryOff(until, true);
    DoClose();
    {
      std::lock_guard<std::mutex> hold(lock);
      endedUnkeyed = unkeyed;
      ended = true;
    }
    finished.notify_all();
  }
};

HamlibPtt::HamlibPtt(MessagePoster& poster, std::function<std::string(const std::string&)> checkPort)
    : state_(std::make_shared<State>(poster)) {
  state_->checkPort = std::move(checkPort);
}

HamlibPtt::~HamlibPtt() {
  if (worker_.joinable() && !closed_) Close(std::chrono::milliseconds(1500));
  if (worker_.joinable()) worker_.detach();
}

void HamlibPtt::Open(const CatTarget& target, HWND window) {
  if (worker_.joinable() || closed_) return;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->target = target;
    state_->window = window;
  }
  // The thread holds the state too: should the radio hang past Close's
  // limit, it may outlive this object.
  worker_ = std::thread([state = state_] { state->Run(); });
}

void HamlibPtt::SetPtt(bool on) {
  if (closed_) return;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->want = on;
    ++state_->wantId;
  }
  state_->wake.notify_all();
}

bool HamlibPtt::Close(std::chrono::milliseconds limit) {
  if (!worker_.joinable() || closed_) return !closed_;
  closed_ = true;
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->closing = true;
  state_->want = false;
  state_->closeBy = std::chrono::steady_clock::now() + limit;
  state_->wake.notify_all();
  const bool done = state_->finished.wait_for(hold, limit, [&] { return state_->ended; });
  const bool unkeyed = done && state_->endedUnkeyed;
  hold.unlock();
  // A radio that hangs keeps its thread; the process ends without it.
  if (done) {
    worker_.join();
  } else {
    worker_.detach();
  }
  return unkeyed;
}

std::string HamlibPtt::LastError() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->error;
}

std::optional<bool> HamlibPtt::ReadPtt(std::chrono::milliseconds limit) {
  if (!worker_.joinable() || closed_) return std::nullopt;
  std::unique_lock<std::mutex> hold(state_->lock);
  const std::uint64_t id = ++state_->readAsked;
  state_->wake.notify_all();
  if (!state_->finished.wait_for(hold, limit, [&] { return state_->readDone >= id; })) return std::nullopt;
  return state_->read;
}

}  // namespace sonvex
