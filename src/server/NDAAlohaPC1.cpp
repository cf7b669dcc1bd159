#include "server/NDAAlohaPC1.h"

#include <mutex>

#include "AlohaPC1Comm/AlohaPC1Comm.h"

namespace rv {

TNDAAlohaPC1::TNDAAlohaPC1(int32_t index, INDAEventListener* listener, IClock& clock)
    : TNumberDisplayAdaptor(index, listener, clock), comm_(std::make_unique<TAlohaPC1Comm>()) {
  comm_->SetAsyncHandling(true);
  comm_->SetOnPhoneDetect([this](TAlohaPC1Comm*, const TPhoneNumberPacket& packet) {
    if (INDAEventListener* l = Listener())
      l->AdaptorPhoneDetect(*this, PacketToRecord(packet));
  });
  comm_->SetOnCommError([this](TAlohaPC1Comm*, uint32_t mask) {
    if (INDAEventListener* l = Listener())
      l->AdaptorCommError(*this, mask);
  });
  comm_->SetOnError([this](TAlohaPC1Comm*, const std::string& msg) {
    if (INDAEventListener* l = Listener())
      l->AdaptorError(*this, msg);
  });
  comm_->SetOnTrace([this](TAlohaPC1Comm*, const std::string& msg, uint32_t code) {
    if (INDAEventListener* l = Listener())
      l->AdaptorTrace(*this, msg, code);
  });
  // The device is gone (its failed wait has just been traced): the adapter counts as closed
  // from now on, and its owner may close and open it again.
  comm_->SetOnLineGone([this](TAlohaPC1Comm*, uint32_t) { ReportLost(); });
}

TNDAAlohaPC1::~TNDAAlohaPC1() {
  // Closing the line (silently) ends the watch thread before anything of ours goes.
  comm_.reset();
}

bool TNDAAlohaPC1::IsOpen() {
  return comm_->Active() && !comm_->LineGone();
}

std::string TNDAAlohaPC1::GetPortName() {
  return comm_->PortName();
}

void TNDAAlohaPC1::SetPortName(const std::string& name) {
  comm_->SetPortName(name);
}

void TNDAAlohaPC1::Open() {
  std::lock_guard<std::mutex> access(AccessMutex());
  // A line whose device went away is still held; it is let go before the port is opened again.
  if (comm_->Active() && comm_->LineGone())
    comm_->Close();
  comm_->Open();
}

void TNDAAlohaPC1::Close() {
  comm_->Close();
}

void TNDAAlohaPC1::ReadMemory(int32_t entry, PNumberDisplayData& data) {
  TPhoneNumberPacket packet;
  {
    std::lock_guard<std::mutex> access(AccessMutex());
    comm_->ReadMemory(static_cast<uint8_t>(entry & 0xFF), packet);
  }
  data = PacketToRecord(packet);
}

void TNDAAlohaPC1::WriteMemory(const std::string& text) {
  std::lock_guard<std::mutex> access(AccessMutex());
  comm_->WriteMemory(text);
}

}  // namespace rv
