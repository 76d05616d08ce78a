#include "platform/hamlib/hamlib_ptt.h"

#include <hamlib/rig.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace sonvex {
namespace {

// A rigctld on the same machine answers in milliseconds; Hamlib's own
// network time-out is many seconds, too long to notice a daemon that has
// stopped. A radio behind it has its own, in the daemon.
constexpr const char* kDaemonTimeoutMs = "1500";
constexpr const char* kDaemonRetries = "0";
constexpr const char* kStartDaemon =
    "Start rigctld first, with -P RIG where the radio keys by command, for example:\n"
    "rigctld -m MODEL -r /dev/ttyUSB0 -P RIG\n"
    "(the model number as rigctl -l lists it).";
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
  return t.baud > 0 ? "Check that the radio is on and that its CAT speed is " + std::to_string(t.baud) +
                          " baud, or change the baud rate at the end of the value."
                    : "Check that the radio is on and that its CAT speed is the model's default, or "
                      "give the baud rate at the end of the value (hamlib:MODEL:DEVICE:BAUD).";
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
           (t.daemon ? "Check that rigctld runs and reaches its radio." : SpeedAdvice(t));
  }
  return who + " refuses push-to-talk" + HamlibSays(rc) + ".\n" +
         (t.daemon ? "Start rigctld with -P RIG so that it keys the radio by command." : kCheckModel);
}

}  // namespace

struct HamlibPtt::State {
  enum class Kind { Open, Set, Read, Close };
  struct Request {
    Kind kind;
    bool on = false;
    std::uint64_t id = 0;
  };

  explicit State(MessagePoster& p) : poster(p) {}

  // Shared with the window's thread, under `lock`.
  std::mutex lock;
  std::condition_variable wake, finished;
  std::deque<Request> queue;
  std::uint64_t lastId = 0, doneId = 0;
  std::string error;
  std::optional<bool> read;
  bool offConfirmed = false;
  bool closing = false;  // no reports from then on: the window is ending
  MessagePoster& poster;
  HWND window = 0;
  CatTarget target;
  std::function<std::string(const std::string&)> checkPort;

  // The worker's own.
  RIG* rig = nullptr;
  bool opened = false;
  bool firstPtt = true;
  bool answering = true;

  std::uint64_t Push(Kind kind, bool on = false) {
    queue.push_back(Request{kind, on, ++lastId});
    wake.notify_one();
    return lastId;
  }
  void Report(WPARAM report, std::string why) {
    std::lock_guard<std::mutex> hold(lock);
    error = std::move(why);
    if (!closing) poster.PostMessage(window, WM_PTT_REPORT, report, 0);
  }
  void Fail(std::string why) {
    DoClose();
    Report(PTT_OPEN_FAILED, std::move(why));
  }
  void Configure(const char* name, const std::string& value) {
    rig_set_conf(rig, rig_token_lookup(rig, name), value.c_str());
  }

  void DoOpen() {
    rig_set_debug(RIG_DEBUG_NONE);
    rig = rig_init(target.daemon ? RIG_MODEL_NETRIGCTL : static_cast<rig_model_t>(target.model));
    if (rig == nullptr) {
      return Fail("Hamlib knows no radio model " + std::to_string(target.model) + ".\n" + kCheckModel);
    }
    // A serial radio's device gets the keying port's checks first: opening
    // an arbitrary device can arm it (a watchdog) or block.
    if (!target.daemon && rig->state.rigport.type.rig == RIG_PORT_SERIAL && checkPort) {
      if (std::string why = checkPort(target.device); !why.empty())
        return Fail(DescribeCatTarget(target) + " cannot be used.\n" + why);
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
    if (const int rc = rig_open(rig); rc != RIG_OK) return Fail(OpenFailure(target, rc));
    opened = true;
  }
  bool DoSet(bool on) {
    if (rig == nullptr) return false;
    const int rc = rig_set_ptt(rig, RIG_VFO_CURR, on ? RIG_PTT_ON : RIG_PTT_OFF);
    const bool first = firstPtt;
    firstPtt = false;
    if (rc == RIG_OK) {
      answering = true;
      return true;
    }
    // The first request belongs to the open: a radio that refuses it is
    // no radio to key.
    if (first) {
      Fail(FirstPttFailure(target, rc));
    } else if (answering) {
      answering = false;
      Report(PTT_LOST, DescribeCatTarget(target) + " stopped answering" + HamlibSays(rc) +
                           ".\nThe tone goes on; push-to-talk follows it again once the radio answers.");
    }
    return false;
  }
  std::optional<bool> DoRead() {
    ptt_t ptt = RIG_PTT_OFF;
    if (rig == nullptr || rig_get_ptt(rig, RIG_VFO_CURR, &ptt) != RIG_OK) return std::nullopt;
    return ptt != RIG_PTT_OFF;
  }
  void DoClose() {
    if (rig == nullptr) return;
    if (opened) rig_close(rig);
    rig_cleanup(rig);
    rig = nullptr;
    opened = false;
  }

  void Run() {
    for (;;) {
      Request r;
      {
        std::unique_lock<std::mutex> hold(lock);
        wake.wait(hold, [this] { return !queue.empty(); });
        r = queue.front();
        queue.pop_front();
      }
      bool ok = false;
      std::optional<bool> value;
      switch (r.kind) {
        case Kind::Open: DoOpen(); break;
        case Kind::Set: ok = DoSet(r.on); break;
        case Kind::Read: value = DoRead(); break;
        case Kind::Close: DoClose(); break;
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        if (r.kind == Kind::Set) offConfirmed = ok && !r.on;
        if (r.kind == Kind::Read) read = value;
        doneId = r.id;
      }
      finished.notify_all();
      if (r.kind == Kind::Close) return;
    }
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
    state_->Push(State::Kind::Open);
  }
  // The thread holds the state too: should the radio hang past Close's
  // limit, it may outlive this object.
  worker_ = std::thread([state = state_] { state->Run(); });
}

void HamlibPtt::SetPtt(bool on) {
  if (!worker_.joinable() || closed_) return;
  std::lock_guard<std::mutex> hold(state_->lock);
  // A request still waiting is overtaken: the radio gets the last state only.
  if (!state_->queue.empty() && state_->queue.back().kind == State::Kind::Set) {
    state_->queue.back().on = on;
    return;
  }
  state_->Push(State::Kind::Set, on);
}

bool HamlibPtt::Close(std::chrono::milliseconds limit) {
  if (!worker_.joinable() || closed_) return false;
  closed_ = true;
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->closing = true;
  if (!state_->queue.empty() && state_->queue.back().kind == State::Kind::Set) {
    state_->queue.back().on = false;
  } else {
    state_->Push(State::Kind::Set, false);
  }
  const std::uint64_t offId = state_->queue.back().id;
  const std::uint64_t closeId = state_->Push(State::Kind::Close);
  const bool done = state_->finished.wait_for(hold, limit, [&] { return state_->doneId >= closeId; });
  const bool off = state_->doneId >= offId && state_->offConfirmed;
  hold.unlock();
  // A radio that hangs keeps its thread; the process ends without it.
  if (done) {
    worker_.join();
  } else {
    worker_.detach();
  }
  return off;
}

std::string HamlibPtt::LastError() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->error;
}

std::optional<bool> HamlibPtt::ReadPtt(std::chrono::milliseconds limit) {
  if (!worker_.joinable() || closed_) return std::nullopt;
  std::unique_lock<std::mutex> hold(state_->lock);
  const std::uint64_t id = state_->Push(State::Kind::Read);
  if (!state_->finished.wait_for(hold, limit, [&] { return state_->doneId >= id; })) return std::nullopt;
  return state_->read;
}

}  // namespace sonvex
