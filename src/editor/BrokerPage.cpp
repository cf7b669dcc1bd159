/*
 * Gives the MQTT page its colours, hint texts and file chooser, and switches the password notice
 * on and off. No setting is stored here: the window reaches the controls through Form() and
 * listens to their change signals, and the chooser merely puts a path into an edit. The
 * constructor runs setupUi first, since the later steps work on the widgets it makes.
 */
#include "editor/BrokerPage.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPalette>

#include <initializer_list>

#include "ui_BrokerPage.h"

namespace rv {

TBrokerPage::TBrokerPage(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::BrokerPage>()) {
  ui_->setupUi(this);
  for (QWidget* memo : {static_cast<QWidget*>(ui_->MqttNoteMemo)}) {
    QPalette p = memo->palette();
    // Base and Text are the background and the letters of a text view. p is a copy, so the colours
    // take effect only with setPalette.
    p.setColor(QPalette::Base, p.color(QPalette::ToolTipBase));
    p.setColor(QPalette::Text, p.color(QPalette::ToolTipText));
    memo->setPalette(p);
  }
  // The notice stands out as the other programs' notices do: black on yellow.
  QPalette notice = ui_->MqttPasswordNoticeLabel->palette();
  // A label paints with the roles Window and WindowText, unlike the memo above with its Base and
  // Text.
  notice.setColor(QPalette::Window, QColor(0xff, 0xf0, 0x80));
  notice.setColor(QPalette::WindowText, Qt::black);
  ui_->MqttPasswordNoticeLabel->setPalette(notice);
  ui_->MqttPasswordNoticeLabel->hide();
  // A password is typed and never shown back: nothing may copy it out of the edit either.
  ui_->MqttPasswordEdit->setContextMenuPolicy(Qt::NoContextMenu);
  SetHints();
  connect(ui_->MqttCaFileSelButton, &QToolButton::clicked, this,
          &TBrokerPage::CaFileSelButtonClick);
}

TBrokerPage::~TBrokerPage() = default;

// Has to run in the constructor: TMainForm::SetHints later goes through the widgets that have a
// hint by then and sets how long it stays up.
void TBrokerPage::SetHints() {
  struct THint {
    QWidget* Control;
    const char* Text;
  };
  const THint hints[] = {
      {ui_->MqttBrokerHostEdit,
       "着信を送信する MQTT ブローカーのホスト名またはＩＰアドレスを指定します。\n"
       "（例: localhost、homeassistant.local）"},
      {ui_->MqttBrokerPortEdit,
       "MQTT ブローカーのポート番号を指定します。\n"
       "\n"
       "設定値範囲: 1 ～ 65535  （通常は 1883、TLS の場合は 8883）"},
      {ui_->MqttClientIdEdit,
       "ブローカーに名乗るクライアント ID を指定します。\n"
       "同じブローカーに接続するほかのクライアントと重ならない名前にして下さい。"},
      {ui_->MqttTopicPrefixEdit,
       "着信メッセージのトピックの先頭部分を指定します。\n"
       "トピックは <接頭辞>/<ホスト名>/adaptor/<番号>/call になります。\n"
       "※ \"+\" と \"#\" は使えません。"},
      {ui_->MqttQosEdit,
       "着信メッセージの QoS（配信保証のレベル）を指定します。\n"
       "\n"
       "0 … 一度だけ送信（届かないことがあります）\n"
       "1 … 少なくとも一度届く（二度届くことがあります）\n"
       "2 … 一度だけ届く"},
      {ui_->MqttRetainCheck,
       "チェックすると、最後の着信メッセージをブローカーが保持し、\n"
       "後から購読したクライアントにも届けます。"},
      {ui_->MqttKeepAliveEdit,
       "ブローカーとの接続を確認する間隔を秒単位で指定します。\n"
       "\n"
       "設定値範囲: 5 ～ 65535"},
      {ui_->MqttUsernameEdit,
       "ブローカーが認証を求める場合のユーザー名を指定します。\n空欄にすると送信しません。"},
      {ui_->MqttPasswordEdit,
       "ブローカーが認証を求める場合のパスワードを指定します。\n"
       "パスワードは設定ファイルに保存されます。ほかのユーザーが読めないように\n"
       "設定ファイルのモードを 0600 にして下さい。"},
      {ui_->MqttCaFileEdit,
       "ブローカーの証明書を確認する認証局の証明書ファイル（PEM 形式）を指定します。\n"
       "指定すると TLS で接続します。相対パスはプログラムのディレクトリから探します。\n"
       "空欄にすると暗号化せずに接続します。"},
      {ui_->MqttDiscoveryCheck,
       "チェックすると Home Assistant の自動検出用メッセージを送信し、\n"
       "Home Assistant にアダプタごとのセンサーとイベントが現れます。"},
      {ui_->MqttDiscoveryPrefixEdit,
       "Home Assistant の自動検出トピックの接頭辞を指定します。\n"
       "（Home Assistant の既定値は homeassistant です。）\n"
       "※ \"+\" と \"#\" は使えません。"},
      {ui_->MqttReconnectMaxDelayEdit,
       "ブローカーに接続できない場合、1、2、4 … 秒後に再接続を試みます。\n"
       "その間隔の上限を秒単位で指定します。\n"
       "\n"
       "設定値範囲: 1 ～ 2147483"},
      {ui_->MqttBacklogEdit,
       "ブローカーに接続できない間、着信メッセージを入れておく送信キューの容量を設定します。\n"
       "ここで設定した容量を越えた場合、その着信は破棄されます。\n"
       "\n"
       "設定値範囲: 1 ～ 255"},
      {ui_->MqttTestButton, "入力した設定でブローカーに一度接続し、ブローカーの応答を表示します。"},
  };
  for (const THint& h : hints)
    h.Control->setToolTip(QString::fromUtf8(h.Text));
}

void TBrokerPage::ShowPasswordNotice(const std::optional<std::string>& warning) {
  // The text is cleared as well as hidden, so no earlier warning is left in the label.
  ui_->MqttPasswordNoticeLabel->setText(warning ? QString::fromStdString(*warning) : QString());
  ui_->MqttPasswordNoticeLabel->setVisible(warning.has_value());
}

void TBrokerPage::CaFileSelButtonClick() {
  // The chooser opens in the directory of the present file: "certs/ca.pem" starts it in "certs".
  const QString now = ui_->MqttCaFileEdit->text().trimmed();
  const QString file = QFileDialog::getOpenFileName(
      this, QStringLiteral("認証局の証明書ファイルの選択"), QFileInfo(now).path(),
      QStringLiteral("証明書 (*.crt *.pem);;すべてのファイル (*)"));
  // An empty name means the chooser was cancelled, and the old path stays. Otherwise setText sends
  // textChanged, and the window stores the path as if it had been typed.
  if (!file.isEmpty())
    ui_->MqttCaFileEdit->setText(file);
}

}  // namespace rv
