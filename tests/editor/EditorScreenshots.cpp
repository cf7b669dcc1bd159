// Pictures of the settings editor's pages for the README, taken from a real X server (an Xvfb
// of its own) showing the real window on a sample settings file.
//
//   build/tests/editor_screenshots [directory]   (default: docs)
//
// Writes vaneconf-1.png, vaneconf-2.png ..., one per page in page order, and
// vaneconf-adapter.png, the adapter dialog with a telephone system's entry.

#include <QApplication>
#include <QFile>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/PasswordHash.h"
#include "desktop/FormFont.h"
#include "desktop/MessageBox.h"
#include "desktop/support/XSession.h"
#include "editor/AdaptorEditForm.h"
#include "editor/MainForm.h"
#include "platform/ProgramDir.h"
#include "support/TempDir.h"
#include "ui_MainForm.h"

namespace {

// The text @USERS@ is a mark that main replaces with two user entries before the file is written,
// so it has to stay in here exactly once. Adapter 3 carries a user, a secret and a match text, and
// so does the entry that main later shows in the adapter dialog.
const char kSample[] =
    "[Settings]\nlogDirName=/var/log/ringvane/\nlogLevel=2\nlogFileForcedWrites=false\n"
    "[NumberDisplayAdaptors]\nadaptorCount=4\nconnRetryInterval=60\n"
    "[NumberDisplayAdaptor.0]\ncommPortName=ttyUSB0\n"
    "[NumberDisplayAdaptor.1]\ncommPortName=\n"
    "[NumberDisplayAdaptor.2]\ncommPortName=DEMO:127.0.0.1:9875\n"
    "[NumberDisplayAdaptor.3]\ncommPortName=AMI:pbx.example\namiUser=ringvane\n"
    "amiSecret=not-shown\namiMatch=from-pstn\n"
    "[Dispatch.TCP]\nenabled=true\nbacklog=10\nbindAddr=\nbindPort=9876\n"
    "keepAliveTimeout=90\nmaxClients=10\nclientFilter=allow\nadminFilter=localhost\n"
    "[Dispatch.Multicast]\nenabled=false\nbacklog=10\nbindAddr=\nbindPort=0\n"
    "mcastAddr=226.0.0.1\nmcastPort=9876\nttl=1\n"
    "[Dispatch.MQTT]\nenabled=true\nbacklog=10\nbrokerHost=homeassistant.local\n"
    "brokerPort=1883\nclientId=ringvane-pc1\ntopicPrefix=ringvane\nqos=1\nretain=true\n"
    "username=ringvane\npassword=not-shown\ncaFile=\nkeepAlive=60\ndiscovery=true\n"
    "discoveryPrefix=homeassistant\nreconnectMaxDelay=60\n"
    "[Phonebook]\nfileName=phonebook.csv\n"
    "[CallLog]\nenabled=true\nfileName=calls.sqlite\nkeepDays=365\nmaxCalls=100000\n"
    "[Dispatch.HTTP]\nenabled=true\nbindAddr=0.0.0.0\nbindPort=8443\n"
    "certFile=/etc/ringvane/web.crt\nkeyFile=/etc/ringvane/web.key\n"
    "users=@USERS@\n"
    "[hosts.allow]\n127.0.0.1=\n192.168.1.20=\nreception.example=\n"
    "[hosts.deny]\n192.168.1.99=\n";

const char kPhonebook[] =
    "number,name\n03-1234-5678,山田太郎\n090-1234-5678,鈴木花子 (携帯)\n0120-333-444,サポート\n";

}  // namespace

// Returns 1 at once when the sample files cannot be written or the window does not appear. A
// picture that fails later only sets the result to 1, so the remaining pictures are still tried.
int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : "docs";
  // Started before QApplication, which reads DISPLAY and QT_QPA_PLATFORM while it is constructed.
  // Being declared first, the server is also destroyed after the window and the application that
  // are its clients.
  rv::xtest::TXvfb x(800, 640);
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const rv::test::TTempDir dir("ringvane-screenshots");
  std::string sample = kSample;
  const std::string hash = rv::HashPassword("sample");
  // The 7 is the length of @USERS@. Both users share one hash, as one password is enough for a
  // list that is merely shown.
  sample.replace(sample.find("@USERS@"), 7, "family:" + hash + ",reception:" + hash);
  QFile file(QString::fromStdString(dir.File("vanesrv.ini")));
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(sample.data(), static_cast<qint64>(sample.size())) < 0) {
    std::fprintf(stderr, "editor_screenshots: cannot write the sample settings\n");
    return 1;
  }
  // QFile buffers what is written, so the file is closed before the window reads it.
  file.close();
  QFile book(QString::fromStdString(dir.File("phonebook.csv")));
  if (!book.open(QIODevice::WriteOnly) || book.write(kPhonebook) < 0) {
    std::fprintf(stderr, "editor_screenshots: cannot write the sample phonebook\n");
    return 1;
  }
  book.close();
  // The file that holds the broker's password is private, as the page asks.
  ::chmod(dir.File("vanesrv.ini").c_str(), 0600);
  // Has to come before the form is constructed, since the form takes its settings file from the
  // program directory.
  rv::SetProgramDirForTesting(dir.Path());

  QApplication app(argc, argv);
  rv::ApplyFormFont();
  rv::SetApplicationTitle(QStringLiteral("Ringvane サーバの動作設定"));
  rv::TMainForm form;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) {
    std::fprintf(stderr, "editor_screenshots: the window did not appear\n");
    return 1;
  }
  Ui::MainForm& ui = form.Form();
  // A selected entry enables the buttons that act on an entry, so the picture shows them in use.
  ui.AdaptorListView->setCurrentItem(ui.AdaptorListView->topLevelItem(0));
  int status = 0;
  for (int page = 0; page < ui.SectionPageControl->count(); ++page) {
    ui.SectionPageControl->setCurrentIndex(page);
    form.repaint();
    // Lets the X server draw what was sent before another client reads the window.
    QTest::qWait(300);
    const std::string png = out + "/vaneconf-" + std::to_string(page + 1) + ".png";
    if (!x.Screenshot(png, std::to_string(form.winId()))) {
      std::fprintf(stderr, "editor_screenshots: cannot write %s\n", png.c_str());
      status = 1;
    }
  }

  // The adapter dialog over the window, on a telephone system's entry.
  ui.SectionPageControl->setCurrentIndex(1);
  // ShowAdaptorModifyDialog blocks in a modal loop, so the picture is taken by a timer queued
  // beforehand, which runs inside that loop. The captures by reference hold because main is still
  // waiting in the call.
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr || !QTest::qWaitForWindowExposed(dialog)) {
      std::fprintf(stderr, "editor_screenshots: the adapter dialog did not appear\n");
      status = 1;
    } else {
      dialog->repaint();
      QTest::qWait(300);
      const std::string png = out + "/vaneconf-adapter.png";
      if (!x.Screenshot(png, std::to_string(dialog->winId()))) {
        std::fprintf(stderr, "editor_screenshots: cannot write %s\n", png.c_str());
        status = 1;
      }
    }
    // Closed after a failure as well, because main goes on only when the modal loop ends.
    if (dialog != nullptr)
      dialog->close();
  });
  rv::TAdaptorEntry pbx{QStringLiteral("AMI:pbx.example"), QString(), QStringLiteral("ringvane"),
                        QStringLiteral("not-shown"), QStringLiteral("from-pstn")};
  rv::ShowAdaptorModifyDialog(pbx, &form);
  return status;
}
