// A notification service for the tests: owns org.freedesktop.Notifications on the session bus
// of DBUS_SESSION_BUS_ADDRESS and appends every notification it is sent to the file named by
// its argument, one line each: app name, icon, summary, body and the desktop entry, separated
// by tabs (a tab, a line end or a backslash inside a text written as \t, \n, \\). Prints "ready"
// once it owns the name; ends at SIGTERM or SIGINT.

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Written from the signal handler and read by the loop in main; volatile sig_atomic_t is a type a
// handler may safely assign.
volatile sig_atomic_t gStop = 0;
std::FILE* gRecord = nullptr;
uint32_t gNextId = 1;

// Keeps each notification on one line of five fields whatever the texts hold. The backslash is
// escaped too, so the record stays unambiguous: a tab becomes \t, while a backslash followed by
// the letter t becomes \\t.
std::string Escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

int Notify(sd_bus_message* m, void*, sd_bus_error*) {
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  uint32_t replaces = 0;
  // The message is read through a cursor, so the reads and skips below must follow the order of
  // the signature susssasa{sv}i. The strings point into the message and are not freed here.
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0)
    return r;
  if ((r = sd_bus_message_skip(m, "as")) < 0)
    return r;
  std::string desktopEntry;
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
    return r;
  // Returns 0 at the end of the array. Inside an entry both key and variant must be consumed, by
  // reading or skipping, or leaving the container fails.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0)
      return r;
    if (std::strcmp(key, "desktop-entry") == 0) {
      const char* value = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0)
        return r;
      desktopEntry = value;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0)
      return r;
  }
  // Without a desktop-entry hint the last field is empty, and the line still has its four tabs.
  std::fprintf(gRecord, "%s\t%s\t%s\t%s\t%s\n", Escaped(app).c_str(), Escaped(icon).c_str(),
               Escaped(summary).c_str(), Escaped(body).c_str(),
               Escaped(desktopEntry.c_str()).c_str());
  // Flushed before the reply goes out, so a sender that has its answer can already find the line
  // in the file.
  std::fflush(gRecord);
  return sd_bus_reply_method_return(m, "u", gNextId++);
}

int GetCapabilities(sd_bus_message* m, void*, sd_bus_error*) {
  // For an array the element count, here 2, comes before the elements.
  return sd_bus_reply_method_return(m, "as", 2, "body", "body-markup");
}

int GetServerInformation(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ssss", "fake", "ringvane-tests", "1", "1.2");
}

int CloseNotification(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

// sd-bus checks calls against these signatures, so each must agree with what its handler reads and
// replies.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", GetCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", GetServerInformation,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", CloseNotification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_notification_service RECORD-FILE\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  gRecord = std::fopen(argv[1], "a");
  if (gRecord == nullptr)
    return 1;
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_open_user(&bus);
  // Each step runs only if the one before succeeded, and r keeps the first error. The methods are
  // registered before the name is requested, so whoever sees the name owned finds them there.
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", kVtable, nullptr);
  if (r >= 0)
    r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake_notification_service: %s\n", std::strerror(-r));
    return 1;
  }
  std::printf("ready\n");
  // Output to a pipe or file is buffered in blocks; without the flush a waiting parent would not
  // see the line.
  std::fflush(stdout);
  while (!gStop) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0)
      break;
    // Waits only when nothing was left to process. The limit is in microseconds: a signal that
    // lands between the test of gStop and the wait is noticed after at most 200 ms.
    if (r == 0)
      sd_bus_wait(bus, 200'000);
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  std::fclose(gRecord);
  return 0;
}
