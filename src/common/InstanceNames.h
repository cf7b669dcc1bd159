#pragma once

namespace rv {

// The single-instance names. Every server host (tray or service) holds the server's name while it
// runs, so that only one server runs on the machine and the settings editor can tell that one
// does; a running editor holds its own, so that a second editor does not start.
inline constexpr const char* kServerInstanceName = "Quillmoor RingvaneServer";
inline constexpr const char* kEditorInstanceName = "Quillmoor vanesrv.ini Editor";

}  // namespace rv
