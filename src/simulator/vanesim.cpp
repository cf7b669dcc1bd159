// vanesim: the adapter simulator with its windows. It plays a caller-ID adapter for the
// server's simulator adapters: the start-up dialog binds the listening socket, the main window
// places calls, the memory window shows and edits the simulated call history.

#include <QApplication>
#include <memory>

#include "common/Version.h"
#include "common/WSStreamSock.h"
#include "common/WSock.h"
#include "desktop/DesktopProgram.h"
#include "desktop/FormFont.h"
#include "desktop/MessageBox.h"
#include "desktop/QtMessageQueue.h"
#include "simulator/Main.h"
#include "simulator/PortSetForm.h"
#include "simulator/SimMemoryModel.h"

int main(int argc, char** argv) {
  using namespace rv;
  if (AnswerVersionRequest(argc, argv, "vanesim"))
    return 0;
  if (!CheckDisplay("vanesim", argc, argv))
    return 1;
  TSignalReader stopSignals(kDesktopStopSignals);  // before the toolkit's threads
  QApplication app(argc, argv);
  TDesktopProgram program(stopSignals);
  ApplyFormFont();
  // The connection threads' memory requests are handled on this thread, by the event loop.
  TQtMessageQueue messages;
  TWSLibrary sockets;

  // Nothing else opens before the listening socket is bound.
  std::unique_ptr<TWSStreamSock> socket;
  {
    TPortSettingForm dialog;
    if (dialog.exec() != QDialog::Accepted)
      return 0;
    socket = dialog.TakeSocket();
  }
  if (!socket)
    return 0;

  SetApplicationTitle(QStringLiteral("仮想ナンバーディスプレイアダプタ"));
  TSimMemoryModel model;
  TMainForm mainForm(model, std::move(socket));
  mainForm.show();
  return app.exec();
}
