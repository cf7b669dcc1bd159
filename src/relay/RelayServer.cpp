#include "relay/RelayServer.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "common/TextUtil.h"
#include "common/WSStreamSock.h"
#include "common/WSock.h"
#include "platform/MessageQueue.h"
#include "platform/TextCodec.h"
#include "receiver/TcpNumberReceive.h"
#include "relay/ProxyThread.h"

namespace rv {
namespace {

// A port as typed: decimal digits (blanks around them allowed) giving 1 to 65535.
bool ParsePort(const std::string& text, uint16_t& port) {
  const std::string digits = Trim(text);
  if (digits.empty() || digits.size() > 5)
    return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}

std::string AddrPortText(const std::string& addr, uint16_t port) {
  return addr + " (" + std::to_string(port) + ")";
}

}  // namespace

std::string BuildRelayMessage(const INumberDisplayData& data) {
  char head[512];
  std::snprintf(head, sizeof head,
                "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><number-display-data>"
                "<adaptor-index>%d</adaptor-index><year>%d</year><month>%d</month><day>%d</day>"
                "<dayofweek>%d</dayofweek><hour>%d</hour><minute>%d</minute>"
                "<numtype>%d</numtype><number>",
                data.AdaptorIndex(), data.Year(), data.Month(), data.Day(), data.DayOfWeek(),
                data.Hour(), data.Minute(), static_cast<int>(data.NumType()) & 0x7F);
  std::string document = head;
  document += XmlEscaped(data.Number());
  document += "</number></number-display-data>";
  std::string message = Utf8ToCp932(document);
  message += '\0';
  return message;
}

std::optional<TRelaySettingsError> CheckRelaySettings(const TRelaySettingsText& text,
                                                      TRelaySettings& settings) {
  using E = TRelaySettingsError;
  TRelaySettings checked;
  checked.ProxyAddr = Trim(text.ProxyAddr);
  if (checked.ProxyAddr.empty())
    return E{E::sfProxyAddr, "中継サーバの IP アドレスを入力して下さい。"};
  if (!ParsePort(text.ProxyPort, checked.ProxyPort))
    return E{E::sfProxyPort, "中継サーバのポート番号が不正です。"};
  checked.ServerAddr = Trim(text.ServerAddr);
  if (checked.ServerAddr.empty())
    return E{E::sfServerAddr, "Ringvane サーバの IP アドレスを入力して下さい。"};
  if (!ParsePort(text.ServerPort, checked.ServerPort))
    return E{E::sfServerPort, "Ringvane サーバのポート番号が不正です。"};
  settings = checked;
  return std::nullopt;
}

// Lives on the owner thread; posted log lines reach the relay through it while it exists.
struct TRelayServer::TLogSink {
  explicit TLogSink(TRelayServer* owner) : Owner(owner) {}
  TRelayServer* const Owner;
};

TRelayServer::TRelayServer(TScheduleFn schedule, IClock& clock)
    : Schedule(std::move(schedule)),
      Clock(clock),
      OutboxLimit(TProxyListenThread::kDefaultOutboxLimit),
      Queue(TMessageQueue::Current()),
      Sink(std::make_shared<TLogSink>(this)),
      Receiver(std::make_unique<TTcpNumberReceiver>()) {
  // Events arrive on the owner thread through its queue.
  Receiver->SetAsyncHandling(false);
}

TRelayServer::~TRelayServer() {
  Sink.reset();
  Listener.reset();  // listen thread first, then the client threads
  Receiver.reset();  // closes the server connection
}

void TRelayServer::SetOpenCancelFd(int fd) {
  Receiver->SetOpenCancelFd(fd);
}

void TRelayServer::SetReconnectDelays(uint32_t firstMs, uint32_t lastMs) {
  FirstReconnectDelayMs = firstMs;
  LastReconnectDelayMs = lastMs < firstMs ? firstMs : lastMs;
  NextReconnectDelayMs = FirstReconnectDelayMs;
}

void TRelayServer::Start(const TRelaySettings& settings) {
  std::string proxyAddr;
  if (!ResolveHostAddr(settings.ProxyAddr, proxyAddr))
    throw ERelayStartup("中継サーバの IP アドレス（またはホスト名）が不正です。");

  std::unique_ptr<TWSStreamSock> listenSocket;
  try {
    listenSocket = std::make_unique<TWSStreamSock>(proxyAddr, settings.ProxyPort);
    // Listening before the server connection is made: a port that cannot be used is one of
    // the relay's start-up failures, and clients may connect as soon as start-up has succeeded.
    listenSocket->Listen(TWSStreamSock::kDefaultBacklog);
  } catch (const std::exception& e) {
    throw ERelayStartup(std::string("中継サーバを構築できません。（") + e.what() + "）");
  }

  Receiver->SetServerAddr(settings.ServerAddr);
  Receiver->SetServerPort(settings.ServerPort);
  Receiver->SetOnPhoneDetect(
      [this](TTcpNumberReceiver&, const PNumberDisplayData& data) { PhoneDetect(data); });
  Receiver->SetOnClose([this](TTcpNumberReceiver&) { ServerClosed(); });
  try {
    Receiver->Open();
  } catch (const std::exception& e) {
    throw ERelayStartup(std::string("Ringvane サーバに接続できません。（") + e.what() + "）");
  }
  Receiver->SetConnectTimeoutMs(kReconnectTimeoutMs);  // for the reconnects from now on
  ConnectedTick = Clock.TickCount();

  std::string serverAddr = settings.ServerAddr;  // the receiver has resolved it already
  ResolveHostAddr(settings.ServerAddr, serverAddr);
  FProxyAddrPortText = AddrPortText(proxyAddr, settings.ProxyPort);
  FServerAddrPortText = AddrPortText(serverAddr, settings.ServerPort);

  // Lines of the relay's threads are posted to the owner's queue, never waited for.
  std::weak_ptr<TLogSink> sink = Sink;
  std::shared_ptr<TMessageQueue> queue = Queue;
  TProxyLogFn log = [sink, queue](const std::string& line) {
    if (sink.expired())
      return;
    queue->Post([sink, line] {
      if (auto s = sink.lock())
        s->Owner->Log(line);
    });
  };
  try {
    auto listener =
        std::make_unique<TProxyListenThread>(std::move(listenSocket), std::move(log), OutboxLimit);
    listener->Start();
    Listener = std::move(listener);
  } catch (const std::exception& e) {
    Receiver->Close();
    throw ERelayStartup(std::string("中継サーバを構築できません。（") + e.what() + "）");
  }
}

size_t TRelayServer::ClientCount() const {
  return Listener ? Listener->ClientCount() : 0;
}

bool TRelayServer::ServerConnected() const {
  return Running() && Receiver->Active();
}

void TRelayServer::Log(const std::string& line) {
  if (OnLog)
    OnLog(line);
}

void TRelayServer::PhoneDetect(const PNumberDisplayData& data) {
  Log("電話着信 [" + data->Number() + "]");
  if (Listener)
    Listener->Broadcast(BuildRelayMessage(*data));
}

void TRelayServer::ServerClosed() {
  Log("Ringvane サーバから接続切断されました。");
  if (OnServerClosed)
    OnServerClosed();
  if (TickDiff(Clock.TickCount(), ConnectedTick) >= kSteadyConnectionMs)
    NextReconnectDelayMs = FirstReconnectDelayMs;
  ScheduleReconnect();
}

void TRelayServer::ScheduleReconnect() {
  const uint32_t delay = NextReconnectDelayMs;
  NextReconnectDelayMs =
      delay > LastReconnectDelayMs / 2 ? LastReconnectDelayMs : std::max<uint32_t>(delay * 2, 1);
  std::weak_ptr<TLogSink> sink = Sink;
  Schedule(delay, [sink] {
    if (auto s = sink.lock())
      s->Owner->Reconnect();
  });
}

void TRelayServer::Reconnect() {
  if (!Running() || Receiver->Active())
    return;
  try {
    Receiver->Open();
  } catch (const std::exception& e) {
    Log(std::string("Ringvane サーバに再接続できません。（") + e.what() + "）");
    ScheduleReconnect();
    return;
  }
  ConnectedTick = Clock.TickCount();
  Log("Ringvane サーバに再接続しました。");
  if (OnServerReconnected)
    OnServerReconnected();
}

}  // namespace rv
