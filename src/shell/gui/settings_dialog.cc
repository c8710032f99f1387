/*
 * Builds the Settings dialog and carries out its four buttons against the shared program state,
 * the desktop's message boxes and the service registrar. Each time the dialog is shown, the three
 * fields are refilled from the current prefs. OK parses them through decide_settings, saves the
 * result to the settings file under the rule lock's write hold, and only then replaces the prefs
 * in memory. It then reports a port clash or a save failure, or announces a change and ends the
 * program through the end_program callback. Admin and the two service buttons leave the prefs
 * alone and only report what the browser or registrar did.
 */
#include "shell/gui/settings_dialog.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/gui/desktop.h"
#include "shell/gui/settings_logic.h"
#include "shell/program.h"
#include "store/app_state.h"
#include "store/rule_model.h"
#include "store/settings.h"

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TForm2::TForm2(Program& program, Desktop& desktop, ServiceRegistrar& registrar, ServiceInfo service,
               std::function<void()> end_program)
    : program_(program),
      desktop_(desktop),
      registrar_(registrar),
      service_(std::move(service)),
      end_program_(std::move(end_program)) {
  setObjectName("Form2");
  setWindowTitle("Settings");
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  QFont compact = font();
  compact.setPointSize(8);
  setFont(compact);

  auto button = [this](QPushButton*& b, const char* name, const char* text) {
    b = new QPushButton(text, this);
    b->setObjectName(name);
    // With autoDefault off, focusing one of these buttons does not make it the default, so Enter
    // in a field always means OK, which is made the default below.
    b->setAutoDefault(false);
  };
  button(Button2, "Button2", "Admin...");
  button(Button3, "Button3", "Install as Service");
  button(Button4, "Button4", "Uninstall as Service");
  button(Button1, "Button1", "OK");
  Button1->setDefault(true);
  auto edit = [this](QLineEdit*& e, const char* name) {
    e = new QLineEdit(this);
    e->setObjectName(name);
  };
  edit(Edit3, "Edit3");
  edit(Edit1, "Edit1");
  edit(Edit2, "Edit2");

  auto* fields = new QFormLayout;
  fields->addRow("Bind To IP:", Edit3);
  fields->addRow("Proxy Port:", Edit1);
  fields->addRow("Admin Port:", Edit2);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(4);
  layout->addWidget(Button2);
  layout->addWidget(Button3);
  layout->addWidget(Button4);
  layout->addLayout(fields);
  layout->addWidget(Button1);

  // 278 x 192, or larger where the desktop's font needs more room.
  layout->activate();
  // activate() runs first so that minimumSizeHint covers the laid-out widgets. A font that needs
  // at least 300 x 210 gives a fixed 300 x 210; a smaller need keeps 278 x 192.
  setFixedSize(QSize(278, 192).expandedTo(minimumSizeHint()));

  connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm2::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm2::Button3Click);
  connect(Button4, &QPushButton::clicked, this, &TForm2::Button4Click);
}

// The fields are filled before the base handler runs, so every opening drops edits left from the
// last one and shows the prefs as they are now, including changes saved from the admin pages.
void TForm2::showEvent(QShowEvent* event) {
  FormShow();
  QDialog::showEvent(event);
}

void TForm2::FormShow() {
  const prefrec& prefs = program_.state().prefs;
  Edit1->setText(QString::number(prefs.serviceport));
  Edit2->setText(QString::number(prefs.adminport));
  Edit3->setText(qs(prefs.bindto));
}

void TForm2::Button1Click() {
  AppState& state = program_.state();
  // The dialog closes whatever the outcome below; after a clash or a failed save the user reopens
  // Setup to try again.
  hide();
  SettingsDecision decision;
  QString save_error;
  {
    // Admin pages read and save prefs under the write hold; so does this change.
    WriteHold hold(state.rulelock);
    // The old settings are read inside the hold, so the comparison and the save both see the same
    // prefs.
    const NetSettings old{state.prefs.serviceport, state.prefs.adminport, state.prefs.bindto};
    decision = decide_settings(old, Edit1->text().toStdString(), Edit2->text().toStdString(),
                               Edit3->text().toStdString());
    // Copying the whole prefrec keeps every other preference as it was; only the three network
    // fields are replaced.
    prefrec updated = state.prefs;
    updated.serviceport = decision.settings.serviceport;
    updated.adminport = decision.settings.adminport;
    updated.bindto = decision.settings.bindto;
    try {
      savesettings(*state.fs, state.appdir, updated);
      // Reached only when savesettings returns, so memory changes only after the file has been
      // written.
      state.prefs = updated;
    } catch (const std::exception& e) {
      // Memory keeps what the file holds, so a later save from the admin pages does not
      // write settings the user was told were not saved.
      save_error = qs(std::string(error_type_name(e)) + ": " + e.what());
    }
  }
  // A clash is reported even though the settings decided from it are still saved.
  if (decision.ports_clashed) {
    desktop_.inform(this, "Setup Error", "The port numbers cannot be the same.");
  }
  if (!save_error.isEmpty()) {
    desktop_.inform(this, "Setup Error", "The settings could not be saved.\n\n" + save_error);
    // Returning here skips the restart notice, so a failed save never ends the program.
    return;
  }
  // changed compares with the settings from before the save, so OK on unedited fields, or a clash
  // that restores the old ports, ends nothing.
  if (decision.changed) {
    desktop_.inform(this, "Action Required",
                    "Please note - after changing port numbers or bound IP you should restart the "
                    "application - click OK now to close the application automatically. You will "
                    "need to restart the program manually.");
    // With an empty end_program_, the notice is only shown and the program keeps running.
    if (end_program_) end_program_();
  }
}

void TForm2::Button2Click() {
  // Uses the admin port held in memory, which after a successful OK is the saved one.
  const QString url = qs(admin_url(program_.state().prefs.adminport));
  QString error;
  // Success shows nothing; failure shows open_url's error first, then the address for typing in by
  // hand.
  if (desktop_.open_url(url, error)) return;
  desktop_.inform(this, "Error", error);
  desktop_.inform(this, "Developers Note",
                  "An error occurred and your browser could not be automatically opened to the "
                  "admin interface.  You can still access admin by opening your browser and "
                  "typing in this URL:\r\n\r\n" +
                      url);
}

void TForm2::Button3Click() {
  // On failure only the registrar's error text is shown; on success, the registrar's note, when
  // there is one, is appended to the restart notice.
  ServiceResult result = registrar_.install(service_);
  if (!result.ok) {
    desktop_.inform(this, "Install as Service", qs(result.error));
    return;
  }
  QString text =
      "You must restart the computer for the installation to complete. After clicking OK, make "
      "sure you have saved any work before manually restarting.";
  if (!result.note.empty()) text += "\r\n\r\n" + qs(result.note);
  desktop_.inform(this, "Restart Computer", text);
}

void TForm2::Button4Click() {
  // The result of uninstall is not read, so the restart notice appears whatever happened.
  registrar_.uninstall(service_);
  desktop_.inform(this, "Restart Computer",
                  "You must restart the computer for the uninstallation to complete. After "
                  "clicking OK, make sure you have saved any work before manually restarting.");
}
