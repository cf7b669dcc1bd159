#pragma once

// A notification area for tests: records every command with the record it carried, refuses on
// request, and reports clicks as a tray would.

#include <string>
#include <vector>

#include "hosts/tray/TrayIcon.h"

namespace rv {

class TFakeTrayShell : public ITrayShell {
 public:
  struct TCommand {
    std::string Name;  // "add", "modify", "delete"
    TNotifyData Data;
  };

  bool Add(const TNotifyData& data) override { return Record("add", data); }
  bool Modify(const TNotifyData& data) override { return Record("modify", data); }
  bool Delete(const TNotifyData& data) override { return Record("delete", data); }
  void SetNotifyHandler(TNotifyHandler handler) override { handler_ = std::move(handler); }

  // What the tray sends when the user acts on icon `iconId`.
  void Click(uint32_t iconId, QSystemTrayIcon::ActivationReason reason) {
    if (handler_)
      handler_(iconId, reason);
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& c : commands)
      names.push_back(c.Name);
    return names;
  }

  std::vector<TCommand> commands;
  bool refuse = false;  // every command fails (as with no tray at all)

 private:
  bool Record(const char* name, const TNotifyData& data) {
    commands.push_back({name, data});
    return !refuse;
  }
  TNotifyHandler handler_;
};

}  // namespace rv
