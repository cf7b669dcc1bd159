#include "automation/RegistrationStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/BoundedFile.h"

namespace rv::automation {
namespace {

// Once escaped, a field holds no raw tab or line feed, so Parse can split on those bytes before it
// unescapes anything.
std::string Escape(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    // A lone backslash at the end of a field has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == field.size()) {
      out += c;
      continue;
    }
    switch (field[++i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += field[i];  // "\\" and anything unknown stand for the character
    }
  }
  return out;
}

// The store's text; an empty text when there is no store yet. False when it exists but cannot be
// read whole.
bool ReadStore(const std::string& path, std::string& text) {
  switch (ReadWholeFile(path, TRegistrationStore::kMaxFileBytes, text)) {
    case TFileReadStatus::Ok:
      return true;
    case TFileReadStatus::Missing:
      return true;  // no store yet is an empty store
    default:
      return false;
  }
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may take only part of the data, so the loop continues from `done`. A result of 0 counts
  // as failure, which prevents endless looping.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creates the directories above `path` (one level per "/").
void MakeParents(const std::string& path) {
  // Starts at 1 to skip the root slash: "/a/b/c" makes "/a" and "/a/b". Results are ignored, as
  // existing directories are normal and a real failure shows when the lock file is opened.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    mkdir(path.substr(0, pos).c_str(), 0755);
}

}  // namespace

TRegistrationStore::TRegistrationStore(std::string path) : FPath(std::move(path)) {}

std::string TRegistrationStore::DefaultPath() {
  if (const char* env = std::getenv("RINGVANE_AUTOMATION_STORE"); env && *env)
    return env;
  if (geteuid() == 0)
    return "/etc/ringvane/automation.store";
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::string(config) + "/ringvane/automation.store";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.config/ringvane/automation.store";
}

std::string TRegistrationStore::Serialise(const TEntries& entries) {
  std::string text = "# Ringvane automation registration store: key TAB name TAB value\n";
  for (const auto& [key, value] : entries)
    text += Escape(key.first) + '\t' + Escape(key.second) + '\t' + Escape(value) + '\n';
  return text;
}

TRegistrationStore::TEntries TRegistrationStore::Parse(const std::string& text) {
  TEntries entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#')
      continue;
    size_t tab1 = line.find('\t');
    // Only the first two tabs separate fields; any further tab stays in the value. If a key and
    // name pair occurs twice, the later line wins.
    size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos)
      continue;
    entries[{Unescape(line.substr(0, tab1)), Unescape(line.substr(tab1 + 1, tab2 - tab1 - 1))}] =
        Unescape(line.substr(tab2 + 1));
  }
  return entries;
}

std::optional<TRegistrationStore::TEntries> TRegistrationStore::Read() const {
  std::string text;
  if (!ReadStore(FPath, text))
    return std::nullopt;
  return Parse(text);
}

void TRegistrationStore::DeleteTree(TEntries& entries, const std::string& key) {
  // The slash limits the match to real children: deleting "A/1" removes "A/1/x" but keeps "A/10".
  const std::string below = key + "/";
  for (auto it = entries.begin(); it != entries.end();) {
    const std::string& k = it->first.first;
    if (k == key || k.compare(0, below.size(), below) == 0)
      it = entries.erase(it);
    else
      ++it;
  }
}

TRegistrationStore::TEditStatus TRegistrationStore::Edit(
    const std::function<bool(TEntries&)>& change) {
  MakeParents(FPath);
  const std::string lockPath = FPath + ".lock";
  // O_NONBLOCK: whatever is placed under the lock's name, the open itself never waits.
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (lockFd < 0)
    return TEditStatus::Failed;
  int rc;
  do {
    rc = flock(lockFd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  TEditStatus status = TEditStatus::Failed;
  std::string text;
  if (rc != 0) {
    status = TEditStatus::Failed;
  } else if (!ReadStore(FPath, text)) {
    status = TEditStatus::Unreadable;
  } else {
    TEntries entries = Parse(text);
    if (!change(entries)) {
      status = TEditStatus::Done;
    } else if (std::string out = Serialise(entries); out.size() <= kMaxFileBytes) {
      // A store past the bound could not be read back: it is not written. The temporary file
      // beside the store (same file system) is made afresh, never opened through whatever a
      // crashed writer or anybody else left under its name, and renamed over the store once
      // complete.
      std::string tmpPath = FPath + ".tmp." + std::to_string(getpid());
      unlink(tmpPath.c_str());
      int fd = open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        bool written = WriteAll(fd, out) && fsync(fd) == 0;
        written = close(fd) == 0 && written;
        if (written && rename(tmpPath.c_str(), FPath.c_str()) == 0)
          status = TEditStatus::Done;
        else
          unlink(tmpPath.c_str());
      }
    }
  }
  close(lockFd);  // releases the lock
  return status;
}

}  // namespace rv::automation
