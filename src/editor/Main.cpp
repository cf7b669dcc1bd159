// vaneconf: the settings editor of the file "vanesrv.ini" next to it. One editor runs at a time;
// a second one ends at once, silently. The program takes no arguments but --version.

#include <QApplication>
#include <QProxyStyle>

#include "common/InstanceNames.h"
#include "common/Version.h"
#include "common/WSock.h"
#include "desktop/DesktopProgram.h"
#include "desktop/FormFont.h"
#include "desktop/MessageBox.h"
#include "editor/MainForm.h"
#include "platform/NamedEvent.h"

namespace {

// Hints come up as soon as the pointer rests on a control.
class THintStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == QStyle::SH_ToolTip_WakeUpDelay)
      return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (rv::AnswerVersionRequest(argc, argv, "vaneconf"))
    return 0;
  if (!rv::CheckDisplay("vaneconf", argc, argv))
    return 1;
  rv::TNamedEvent instance;
  if (instance.Create(rv::kEditorInstanceName) != rv::TNamedEvent::TCreateResult::Created)
    return 0;
  rv::TWSLibrary sockets;  // for the local address list

  rv::TSignalReader stopSignals(rv::kDesktopStopSignals);  // before the toolkit's threads
  QApplication app(argc, argv);
  rv::TDesktopProgram program(stopSignals);
  app.setStyle(new THintStyle);  // the application owns it
  rv::ApplyFormFont();
  const QString title = QStringLiteral("Ringvane サーバの動作設定");
  rv::SetApplicationTitle(title);

  rv::TMainForm form;
  if (!form.Created())
    return 0;
  form.show();
  return app.exec();
}
