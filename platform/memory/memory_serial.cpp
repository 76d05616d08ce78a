/*
 * Simulates serial ports from a table of named devices. An open ties a new handle number to a
 * device name, and later calls go from handle to name to device, so a test that changes a device
 * by name also changes what open handles see. A state write that succeeds replaces the device's
 * whole DCB and adds to its line history. Planned failures are matched against running call
 * counters.
 */
#include "platform/memory/memory_serial.h"

namespace sonvex {
namespace {

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string Block(const DCB& dcb) {
  return "{DTR " + std::to_string(dcb.fDtrControl) + ", RTS " + std::to_string(dcb.fRtsControl) +
         "}";
}

const char* FileTypeName(std::uint32_t type) {
  switch (type) {
    case FILE_TYPE_DISK: return "FILE_TYPE_DISK";
    case FILE_TYPE_CHAR: return "FILE_TYPE_CHAR";
    default: return "FILE_TYPE_UNKNOWN";
  }
}

}  // namespace

MemorySerial::Device& MemorySerial::AddPort(const std::string& name) {
  // Adding a name again resets that device in place; std::map keeps the returned reference valid
  // while other devices are added.
  return devices_[name] = Device{};
}

MemorySerial::Device& MemorySerial::AddDiskFile(const std::string& name) {
  Device& d = devices_[name] = Device{};
  d.kind = Kind::DiskFile;
  return d;
}

MemorySerial::Device* MemorySerial::Find(const std::string& name) {
  auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : &it->second;
}

const MemorySerial::Device* MemorySerial::Find(const std::string& name) const {
  auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : &it->second;
}

// The stored number is absolute: after 3 reads, nth 1 stores 4, which the next GetCommState
// reaches when it raises its counter.
void MemorySerial::FailGetCommState(int nth) { failGets_.insert(getCalls_ + nth); }
void MemorySerial::FailSetCommState(int nth) { failSets_.insert(setCalls_ + nth); }

MemorySerial::Lines MemorySerial::LinesOf(const std::string& name) const {
  const Device* d = Find(name);
  if (d == nullptr) return {false, false};
  return {d->dcb.fDtrControl == DTR_CONTROL_ENABLE || d->dcb.fDtrControl == DTR_CONTROL_HANDSHAKE,
          d->dcb.fRtsControl == RTS_CONTROL_ENABLE};
}

void MemorySerial::Log(std::string line) const {
  calls.push_back(std::move(line));
  if (onCall) onCall(calls.back());
}

MemorySerial::Device* MemorySerial::DeviceOf(HANDLE h) {
  auto it = open_.find(h);
  return it == open_.end() ? nullptr : Find(it->second);
}

HANDLE MemorySerial::CreateFileA(std::string_view name) {
  HANDLE result = INVALID_HANDLE_VALUE;
  Device* d = Find(std::string(name));
  // The order decides the reason given: a device set to refuse reports its own openError even
  // while a handle is open on it.
  if (d == nullptr) {
    lastError_ = "no device named " + Quoted(name);
  } else if (d->refuseOpen) {
    lastError_ = d->openError;
  } else if (d->openHandles > 0) {
    // Opens are exclusive, as the real port's are.
    lastError_ = "the device is held by another program";
  } else {
    result = next_++;
    open_[result] = std::string(name);
    ++d->openHandles;
  }
  Log("CreateFileA(" + Quoted(name) + ") = " +
                  (result == INVALID_HANDLE_VALUE ? "INVALID_HANDLE_VALUE" : std::to_string(result)));
  return result;
}

std::uint32_t MemorySerial::GetFileType(HANDLE h) {
  std::uint32_t type = FILE_TYPE_UNKNOWN;
  if (Device* d = DeviceOf(h)) {
    type = d->kind == Kind::DiskFile ? FILE_TYPE_DISK : FILE_TYPE_CHAR;
    // Leaves a reason for LastOpenError although the open itself succeeded. Indexing open_ adds no
    // entry, because DeviceOf has just found h.
    if (type == FILE_TYPE_DISK) lastError_ = Quoted(open_[h]) + " is a disk file, not a port";
  }
  Log("GetFileType(" + std::to_string(h) + ") = " + FileTypeName(type));
  return type;
}

bool MemorySerial::GetCommState(HANDLE h, DCB* dcb) {
  // The call is counted, and a planned failure used up, even when the handle is unknown or the
  // device gone.
  const bool injected = failGets_.erase(++getCalls_) > 0;
  Device* d = DeviceOf(h);
  const bool ok = !injected && d != nullptr && !d->gone && dcb != nullptr;
  if (ok) *dcb = d->dcb;
  Log("GetCommState(" + std::to_string(h) + ") = " + (ok ? Block(*dcb) : "false"));
  return ok;
}

bool MemorySerial::SetCommState(HANDLE h, const DCB* dcb) {
  const bool injected = failSets_.erase(++setCalls_) > 0;
  Device* d = DeviceOf(h);
  const bool ok = !injected && d != nullptr && !d->gone && dcb != nullptr;
  if (ok) {
    d->dcb = *dcb;
    // LinesOf reads the device's stored DCB, so the copy above has to come first.
    d->history.push_back(LinesOf(open_[h]));
  }
  Log("SetCommState(" + std::to_string(h) + ", " +
                  (dcb != nullptr ? Block(*dcb) : "null") + ")" + (ok ? "" : " = false"));
  return ok;
}

void MemorySerial::CloseHandle(HANDLE h) {
  // DeviceOf needs the entry in open_, so the count drops before the erase.
  if (Device* d = DeviceOf(h)) --d->openHandles;
  open_.erase(h);
  Log("CloseHandle(" + std::to_string(h) + ")");
}

std::string MemorySerial::LastOpenError() const {
  Log("LastOpenError()");
  return lastError_;
}

}  // namespace sonvex
