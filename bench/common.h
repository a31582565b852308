// What the bench client and the bench service agree on: the data of the large call, the raw
// ping-pong, the control commands and a few system helpers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <velt/iface/tincta/tincta.h>

namespace bench {

namespace tincta = velt::iface::tincta;

// Every frame of the runtime starts with a 12-byte header (body length, call id, kind, marker,
// version); a request body starts with the object id, the module byte and the method id.
constexpr std::uint32_t kFrameHeader = 12;
constexpr std::uint32_t kRequestHeader = 9;

// The large call: this many elements, asked for under this library name.
constexpr int kLargeCount = 2000;
constexpr const char* kLargeLibrary = "bench";

// ISpotcolors::get under this name gives the spotcolor of the small calls; "#<n>" gives the n-th
// of the objects made by the "objects" command.
constexpr const char* kSmallSpotcolor = "small";

// The raw ping-pong listens beside the service's own socket. A client first sends three u32: the
// request size, the reply size and the mode (0 plain, 1 the reader also wakes an idle thread
// before it replies, 2 the reader hands the request to another thread that replies); then every
// request of that size is answered by a reply of that size, by one blocking read and one blocking
// write each where the socket allows.
constexpr const char* kRawSocketName = "bench-raw.sock";

// Control commands, sent as IConversionData::getIlsConversionData(command):
//   "heap start"         start counting the service's allocations (resets the figures)
//   "heap read"          "<allocations> <live bytes>" since the start
//   "heap stop"          stop counting; answers as "heap read"
//   "objects <n>"        make n spotcolor implementations (reached as "#0" ... "#<n-1>")
//   "objects drop"       drop them
//   "callbacks <n>"      start n callbacks of the last subscribed colour defaults listener on a
//                        thread of the service; answers at once
//   "callbacks wait"     wait for them; "<total ns>" of the n round trips as the service timed them
//   "callbacks nested <n>"  the same n callbacks inside this call; "<total ns>"

// The list that the large call returns: 12-character names, a Lab, an RgbColor and three
// CMYKContext each.
tincta::SpotColorDataList MakeSpotColorList(int count);

// SENDRA_RUNTIME_DIR, which the bench sets for both processes.
std::string RuntimeDirectory();

// Blocking writes and reads of exactly size bytes; false when the peer went or on an error.
bool WriteAll(int fd, const void* bytes, std::size_t size);
bool ReadAll(int fd, void* bytes, std::size_t size);

// Resident set of a process in bytes (VmRSS), -1 if unreadable.
long long ResidentBytes(pid_t pid);

// Kernel threads of a process, -1 if unreadable.
int ThreadCount(pid_t pid);

}  // namespace bench
