// Emits the login manager's PrepareForSleep signal on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS, for tests of the power module.
//   emit_sleep <own|no-own> <true|false|text|empty>...
// "own" first takes the name org.freedesktop.login1, as logind does.

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: emit_sleep <own|no-own> <true|false|text|empty>...\n");
    return 2;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 3;
  if (std::string(argv[1]) == "own" && sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) return 4;
  for (int i = 2; i < argc; ++i) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(bus, &m, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep") < 0)
      return 5;
    std::string v = argv[i];
    if (v == "true" || v == "false")
      sd_bus_message_append(m, "b", v == "true");
    else if (v == "text")
      sd_bus_message_append(m, "s", "yes");
    if (sd_bus_send(bus, m, nullptr) < 0) return 6;
    sd_bus_message_unref(m);
  }
  sd_bus_flush(bus);
  sd_bus_flush_close_unref(bus);
  return 0;
}
