#include "platform/TermiosSerialDevice.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/SerialPorts.h"
#include "platform/WakeEvent.h"

namespace rv {
namespace {

// How often a wait looks at the modem lines and the interrupt counters.
constexpr int kWatchIntervalMs = 20;

bool Fail(int error) {
  SetSerialLastError(error);
  return false;
}

// The driver has no such ioctl (a pseudo-terminal has no modem lines or counters).
bool NotSupported(int error) {
  return error == ENOTTY || error == EINVAL;
}

speed_t SpeedOf(uint32_t baud, bool& ok) {
  ok = true;
  switch (baud) {
    case 110:
      return B110;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      ok = false;
      return B0;
  }
}

// One look at the lines: modem bits and interrupt counters, where the driver has them.
struct TLineSnapshot {
  bool HaveModem = false;
  int Modem = 0;
  bool HaveCounts = false;
  serial_icounter_struct Counts{};
};

uint32_t ErrorFlagsBetween(const serial_icounter_struct& a, const serial_icounter_struct& b) {
  uint32_t flags = 0;
  if (b.buf_overrun != a.buf_overrun)
    flags |= CE_RXOVER;
  if (b.overrun != a.overrun)
    flags |= CE_OVERRUN;
  if (b.parity != a.parity)
    flags |= CE_RXPARITY;
  if (b.frame != a.frame)
    flags |= CE_FRAME;
  if (b.brk != a.brk)
    flags |= CE_BREAK;
  return flags;
}

}  // namespace

std::string SerialDevicePath(const std::string& portName) {
  if (portName.find('/') != std::string::npos)
    return portName;
  if (portName.size() > 3 &&
      (portName.compare(0, 3, "COM") == 0 || portName.compare(0, 3, "com") == 0)) {
    const std::string digits = portName.substr(3);
    bool allDigits = digits.size() <= 4;
    for (char c : digits)
      allDigits = allDigits && c >= '0' && c <= '9';
    if (allDigits) {
      int n = std::stoi(digits);
      if (n >= 1)
        return "/dev/ttyS" + std::to_string(n - 1);
    }
  }
  return "/dev/" + portName;
}

struct TTermiosSerialDevice::TImpl {
  // Guards fd and the counters; held only for the length of one system call or a few, never
  // while a wait sleeps.
  std::mutex Mutex;
  std::atomic<int> Fd{-1};
  serial_icounter_struct ErrorBase{};  // counters at the last ClearError
  uint32_t EventMask = 0;
  uint64_t MaskGeneration = 0;  // changed by SetEventMask and Close; ends a wait
  TLineSnapshot WatchBase;      // the lines at the last look of a wait (or at SetEventMask)
  TWakeEvent Wake;

  // Mutex held.
  bool Snapshot(TLineSnapshot& s) {
    int fd = Fd.load();
    if (fd < 0)
      return Fail(EBADF);
    if (ioctl(fd, TIOCMGET, &s.Modem) == 0) {
      s.HaveModem = true;
    } else if (!NotSupported(errno)) {
      return Fail(errno);
    }
    if (ioctl(fd, TIOCGICOUNT, &s.Counts) == 0) {
      s.HaveCounts = true;
    } else if (!NotSupported(errno)) {
      return Fail(errno);
    }
    return true;
  }

  bool ModemBits(int bits, bool set) {
    std::lock_guard<std::mutex> lock(Mutex);
    int fd = Fd.load();
    if (fd < 0)
      return Fail(EBADF);
    if (ioctl(fd, set ? TIOCMBIS : TIOCMBIC, &bits) != 0)
      return Fail(errno);
    return true;
  }
};

TTermiosSerialDevice::TTermiosSerialDevice() : impl_(std::make_unique<TImpl>()) {}

TTermiosSerialDevice::~TTermiosSerialDevice() {
  Close();
}

bool TTermiosSerialDevice::Open(const std::string& portName) {
  std::lock_guard<std::mutex> lock(impl_->Mutex);
  if (impl_->Fd.load() >= 0)
    return Fail(EBUSY);
  const std::string path = SerialDevicePath(portName);
  if (IsKernelConsole(path))
    return Fail(EBUSY);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return Fail(errno);
  // TIOCEXCL keeps later openers out (except privileged ones); the flock also tells a
  // privileged second opener, and any program that locks its ports, that the port is taken.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    int error = errno;
    ::close(fd);
    return Fail(error);
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    int error = errno;
    ::close(fd);
    return Fail(error);
  }
  impl_->ErrorBase = {};
  ioctl(fd, TIOCGICOUNT, &impl_->ErrorBase);
  impl_->EventMask = 0;
  impl_->Fd.store(fd);
  return true;
}

bool TTermiosSerialDevice::IsOpen() const {
  return impl_->Fd.load() >= 0;
}

bool TTermiosSerialDevice::Close() {
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    int fd = impl_->Fd.exchange(-1);
    if (fd < 0)
      return true;
    ioctl(fd, TIOCNXCL);
    result = ::close(fd);
    if (result != 0)
      SetSerialLastError(errno);
    impl_->EventMask = 0;
    ++impl_->MaskGeneration;
    impl_->Wake.Signal();
  }
  return result == 0;
}

bool TTermiosSerialDevice::SetState(const TSerialDcb& dcb) {
  std::lock_guard<std::mutex> lock(impl_->Mutex);
  int fd = impl_->Fd.load();
  if (fd < 0)
    return Fail(EBADF);
  bool speedOk = false;
  speed_t speed = SpeedOf(dcb.BaudRate, speedOk);
  if (!speedOk || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > 4 || dcb.StopBits > 2) {
    return Fail(EINVAL);
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0)
    return Fail(errno);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag |= kSizes[dcb.ByteSize - 5];
  switch (dcb.Parity) {
    case 1:
      tio.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      tio.c_cflag |= PARENB;
      break;
    case 3:
      tio.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 4:
      tio.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (dcb.StopBits != 0)
    tio.c_cflag |= CSTOPB;  // one and a half is taken as two
  if (dcb.Flags & DCB_fOutxCtsFlow)
    tio.c_cflag |= CRTSCTS;
  if (dcb.Flags & DCB_fParity)
    tio.c_iflag |= INPCK;
  if (dcb.Flags & DCB_fOutX)
    tio.c_iflag |= IXON;
  if (dcb.Flags & DCB_fInX)
    tio.c_iflag |= IXOFF;
  tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0)
    return Fail(errno);
  // DTR and RTS control 1 = asserted, 0 = cleared; a driver without modem lines has neither.
  auto line = [fd](uint32_t control, int bit) {
    if (control > 1)
      return true;
    if (ioctl(fd, control == 1 ? TIOCMBIS : TIOCMBIC, &bit) == 0 || NotSupported(errno)) {
      return true;
    }
    return Fail(errno);
  };
  return line((dcb.Flags & DCB_fDtrControlMask) >> DCB_DtrControlShift, TIOCM_DTR) &&
         line((dcb.Flags & DCB_fRtsControlMask) >> DCB_RtsControlShift, TIOCM_RTS);
}

bool TTermiosSerialDevice::SetupQueues(uint32_t inSize, uint32_t outSize) {
  // The tty layer's buffers have a fixed size (larger than any queue the caller asks for), so
  // the sizes are only checked.
  if (!IsOpen())
    return Fail(EBADF);
  if (inSize == 0 || outSize == 0)
    return Fail(EINVAL);
  return true;
}

bool TTermiosSerialDevice::Purge(uint32_t actions) {
  std::lock_guard<std::mutex> lock(impl_->Mutex);
  int fd = impl_->Fd.load();
  if (fd < 0)
    return Fail(EBADF);
  // Reads and writes never stay pending here, so the abort actions have nothing to abort.
  bool rx = actions & PURGE_RXCLEAR, tx = actions & PURGE_TXCLEAR;
  if (!rx && !tx)
    return true;
  if (tcflush(fd, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) != 0)
    return Fail(errno);
  return true;
}

bool TTermiosSerialDevice::SetTimeouts(const TSerialTimeouts& t) {
  if (!IsOpen())
    return Fail(EBADF);
  // Only "a read returns at once with what the queue holds" is offered: the descriptor is
  // non-blocking and VMIN/VTIME are 0. Writes never block either.
  if (t.ReadIntervalTimeout != kSerialMaxTimeout || t.ReadTotalTimeoutMultiplier != 0 ||
      t.ReadTotalTimeoutConstant != 0) {
    return Fail(EINVAL);
  }
  return true;
}

bool TTermiosSerialDevice::SetEventMask(uint32_t mask) {
  std::lock_guard<std::mutex> lock(impl_->Mutex);
  if (impl_->Fd.load() < 0)
    return Fail(EBADF);
  impl_->EventMask = mask;
  impl_->WatchBase = TLineSnapshot{};
  impl_->Snapshot(impl_->WatchBase);
  ++impl_->MaskGeneration;
  impl_->Wake.Signal();
  return true;
}

bool TTermiosSerialDevice::WaitEvent(uint32_t& events) {
  events = 0;
  uint64_t generation = 0;
  bool watchable = false;
  {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    if (impl_->Fd.load() < 0)
      return Fail(EBADF);
    impl_->Wake.Clear();
    if (impl_->EventMask == 0)
      return true;
    generation = impl_->MaskGeneration;
    watchable = impl_->WatchBase.HaveModem || impl_->WatchBase.HaveCounts;
  }
  bool hungUp = false;
  for (;;) {
    int fd = -1;
    // Changes since the last look count, also those that happened between two waits.
    {
      std::lock_guard<std::mutex> lock(impl_->Mutex);
      if (impl_->MaskGeneration != generation)
        return true;  // mask changed or closed
      if (hungUp)
        return Fail(EIO);  // what every later operation on a hung-up line reports too
      fd = impl_->Fd.load();
      TLineSnapshot now;
      if (!impl_->Snapshot(now))
        return false;
      const TLineSnapshot& base = impl_->WatchBase;
      uint32_t found = 0;
      const int changed = base.Modem ^ now.Modem;
      const auto& a = base.Counts;
      const auto& b = now.Counts;
      if ((changed & TIOCM_CTS) || a.cts != b.cts)
        found |= EV_CTS;
      if ((changed & TIOCM_DSR) || a.dsr != b.dsr)
        found |= EV_DSR;
      if ((changed & TIOCM_CD) || a.dcd != b.dcd)
        found |= EV_RLSD;
      if (a.rng != b.rng)
        found |= EV_RING;
      if (a.brk != b.brk)
        found |= EV_BREAK;
      if (ErrorFlagsBetween(a, b) & ~CE_BREAK)
        found |= EV_ERR;
      impl_->WatchBase = now;
      if (found & impl_->EventMask) {
        events = found & impl_->EventMask;
        return true;
      }
    }
    // Sleeps until the next look or a wake-up; a line that hangs up (the device went away)
    // ends the sleep too, also where the driver has no modem lines to look at. The descriptor
    // may be closed meanwhile: Close wakes this poll, and the generation check above then
    // comes first.
    pollfd fds[2] = {{fd, 0, 0}, {impl_->Wake.Fd(), POLLIN, 0}};
    if (poll(fds, 2, watchable ? kWatchIntervalMs : -1) > 0 &&
        (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      hungUp = true;
    }
  }
}

bool TTermiosSerialDevice::ClearError(uint32_t& errors, TSerialStatus* status) {
  errors = 0;
  std::lock_guard<std::mutex> lock(impl_->Mutex);
  int fd = impl_->Fd.load();
  if (fd < 0)
    return Fail(EBADF);
  serial_icounter_struct counts{};
  if (ioctl(fd, TIOCGICOUNT, &counts) == 0) {
    errors = ErrorFlagsBetween(impl_->ErrorBase, counts);
    impl_->ErrorBase = counts;
  } else if (!NotSupported(errno)) {
    return Fail(errno);
  }
  if (status) {
    int in = 0, out = 0;
    if (ioctl(fd, FIONREAD, &in) != 0 || ioctl(fd, TIOCOUTQ, &out) != 0)
      return Fail(errno);
    status->InQue = static_cast<uint32_t>(in);
    status->OutQue = static_cast<uint32_t>(out);
  }
  return true;
}

bool TTermiosSerialDevice::GetModemStatus(uint32_t& status) {
  status = 0;
  std::lock_guard<std::mutex> lock(impl_->Mutex);
  int fd = impl_->Fd.load();
  if (fd < 0)
    return Fail(EBADF);
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) != 0)
    return Fail(errno);
  if (bits & TIOCM_CTS)
    status |= MS_CTS_ON;
  if (bits & TIOCM_DSR)
    status |= MS_DSR_ON;
  if (bits & TIOCM_RNG)
    status |= MS_RING_ON;
  if (bits & TIOCM_CD)
    status |= MS_RLSD_ON;
  return true;
}

bool TTermiosSerialDevice::SetRts() {
  return impl_->ModemBits(TIOCM_RTS, true);
}

bool TTermiosSerialDevice::ClearRts() {
  return impl_->ModemBits(TIOCM_RTS, false);
}

TSerialIo TTermiosSerialDevice::Write(const void* buffer, uint32_t count, uint32_t& written) {
  written = 0;
  std::lock_guard<std::mutex> lock(impl_->Mutex);
  int fd = impl_->Fd.load();
  if (fd < 0) {
    SetSerialLastError(EBADF);
    return TSerialIo::Failed;
  }
  ssize_t n = ::write(fd, buffer, count);
  if (n < 0) {
    if (errno == EAGAIN)
      return TSerialIo::Done;  // queue full: nothing taken, a short write
    SetSerialLastError(errno);
    return TSerialIo::Failed;
  }
  written = static_cast<uint32_t>(n);
  // The write has finished when the bytes have left the transmit queue; until then it is
  // pending, and the caller watches the queue count.
  int out = 0;
  if (written == count && ioctl(fd, TIOCOUTQ, &out) == 0 && out > 0) {
    SetSerialLastError(EINPROGRESS);
    return TSerialIo::Pending;
  }
  return TSerialIo::Done;
}

TSerialIo TTermiosSerialDevice::Read(void* buffer, uint32_t count, uint32_t& read) {
  read = 0;
  std::lock_guard<std::mutex> lock(impl_->Mutex);
  int fd = impl_->Fd.load();
  if (fd < 0) {
    SetSerialLastError(EBADF);
    return TSerialIo::Failed;
  }
  ssize_t n = ::read(fd, buffer, count);
  if (n < 0) {
    if (errno == EAGAIN)
      return TSerialIo::Done;
    SetSerialLastError(errno);
    return TSerialIo::Failed;
  }
  read = static_cast<uint32_t>(n);
  return TSerialIo::Done;
}

bool TTermiosSerialDevice::FinishRead(uint32_t& read) {
  read = 0;
  return Fail(EINVAL);  // reads never stay pending here
}

int TTermiosSerialDevice::PollHandle() const {
  return impl_->Fd.load();
}

std::unique_ptr<ISerialDevice> CreateTermiosSerialDevice() {
  return std::make_unique<TTermiosSerialDevice>();
}

}  // namespace rv
