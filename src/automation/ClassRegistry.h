#pragma once

#include <string>

#include "automation/Automation.h"
#include "automation/RegistrationStore.h"

namespace rv::automation {

// The store of this process (RINGVANE_AUTOMATION_STORE is read when the store is first used).
TRegistrationStore& ProcessStore();

// What registering the server library `path` with type library `lib` writes (and
// unregistering removes).
void AddServerEntries(TRegistrationStore::TEntries& entries, const AxTypeLibDesc& lib,
                      const std::string& path);
void RemoveServerEntries(TRegistrationStore::TEntries& entries, const AxTypeLibDesc& lib);

std::string GuidText(const GUID& guid);

}  // namespace rv::automation
