// The simulator window tests, run on the offscreen platform in one program.

#include <QApplication>
#include <QTest>
#include <memory>

#include "platform/MessageQueue.h"

QObject* NewPortSetFormTest();
QObject* NewMainFormTest();
QObject* NewMemoryFormTest();

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // TEMPORARY until the desktop foundation's carrier lands: the window thread's message queue
  // pumped by the Qt event loop.
  auto queue = rv::TMessageQueue::Current();
  queue->SetPostHook([queue] {
    QMetaObject::invokeMethod(qApp, [queue] { queue->Pump(); }, Qt::QueuedConnection);
  });
  int status = 0;
  for (auto make : {NewPortSetFormTest, NewMainFormTest, NewMemoryFormTest}) {
    std::unique_ptr<QObject> test(make());
    status |= QTest::qExec(test.get(), argc, argv);
  }
  return status;
}
