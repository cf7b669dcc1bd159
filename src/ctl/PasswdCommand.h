#pragma once

// vanectl passwd NAME: the entry of the HTTP dispatcher's users value for one user, made from a
// password that is typed (without echo, twice) on a terminal or read as the first line of
// standard input otherwise. The password itself is never printed nor kept.

#include <iosfwd>
#include <string>

namespace rv {

// Reads the password from `inFd` (asking on `prompt` when `inFd` is a terminal), prints
// "NAME:HASH" on `out`. Exit status: 0; 1 when the password is empty, the two entries differ or
// the input ended; 2 for a name the users value cannot hold. Errors are one line on `err`.
int RunPasswd(const std::string& name, int inFd, std::ostream& out, std::ostream& err,
              std::ostream& prompt);

}  // namespace rv
