// http_bare: the smallest libevent HTTP server that answers "/version", the
// yard stick of bench/startup_bench.sh. It does at start what the client
// core's local API must do to answer (an event base, an evhttp bound to the
// loopback port, one route) and nothing else.
//
//   http_bare <port>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_bare <port>\n");
    return 2;
  }
  event_base* base = event_base_new();
  evhttp* http = base ? evhttp_new(base) : nullptr;
  if (!http || evhttp_bind_socket(http, "127.0.0.1", static_cast<ev_uint16_t>(std::atoi(argv[1]))) != 0) {
    std::fprintf(stderr, "http_bare: cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  evhttp_set_cb(
      http, "/version",
      [](evhttp_request* request, void*) {
        evbuffer* body = evbuffer_new();
        evbuffer_add_printf(body, "1.0.0.0");
        evhttp_send_reply(request, 200, "OK", body);
        evbuffer_free(body);
      },
      nullptr);
  event_base_dispatch(base);
  evhttp_free(http);
  event_base_free(base);
  return 0;
}
