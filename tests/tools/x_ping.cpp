// Asks a window whether its program still handles events: sends it the
// window manager's _NET_WM_PING and waits for the answer, which the program
// sends from its event loop.
//
//   x_ping WINDOW TIMEOUT_MS
//     Prints the round trip in ms and exits 0, or exits 1 after TIMEOUT_MS
//     with no answer (2 when the display or the window cannot be used).
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_ping WINDOW TIMEOUT_MS\n");
    return 2;
  }
  const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
  const int timeoutMs = std::atoi(argv[2]);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x_ping: cannot open the display\n");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t ping = Atom(c, "_NET_WM_PING");
  // The answer goes to the root window for its structure-notify listeners.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);

  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = protocols;
  event.data.data32[0] = ping;
  event.data.data32[1] = 0x50494e47;  // our stamp, echoed back
  event.data.data32[2] = window;
  const auto start = std::chrono::steady_clock::now();
  xcb_void_cookie_t sent = xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                  reinterpret_cast<const char*>(&event));
  if (xcb_generic_error_t* error = xcb_request_check(c, sent)) {
    std::fprintf(stderr, "x_ping: no window %s\n", argv[1]);
    std::free(error);
    return 2;
  }

  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      const bool answer = (e->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                          reinterpret_cast<xcb_client_message_event_t*>(e)->data.data32[0] == ping &&
                          reinterpret_cast<xcb_client_message_event_t*>(e)->data.data32[2] == window;
      std::free(e);
      if (answer) {
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::printf("%.1f\n", took.count());
        return 0;
      }
    }
    const auto left = timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start).count();
    if (left <= 0 || xcb_connection_has_error(c)) break;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  std::fprintf(stderr, "x_ping: window %s did not answer within %d ms\n", argv[1], timeoutMs);
  return 1;
}
