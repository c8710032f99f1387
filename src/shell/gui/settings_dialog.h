#pragma once

// TForm2, the "Settings" dialog: the service port, admin port and bind address (saved to the
// settings file, a change ends the program so that it is started again with them), opening the
// admin interface in the browser, and installing or removing the program as a boot service.
// GUI thread only.

#include <QDialog>
#include <functional>

#include "platform/service_unit.h"

class QLineEdit;
class QPushButton;
class Desktop;
class Program;

class TForm2 : public QDialog {
  Q_OBJECT

 public:
  // `end_program` runs the shutdown sequence and ends the program ("Action Required").
  // Everything passed by reference must outlive the dialog.
  TForm2(Program& program, Desktop& desktop, ServiceRegistrar& registrar, ServiceInfo service,
         std::function<void()> end_program);

  void FormShow();     // fields := current settings
  void Button1Click(); // "OK"
  void Button2Click(); // "Admin...": the admin interface in the browser
  void Button3Click(); // "Install as Service"
  void Button4Click(); // "Uninstall as Service"

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  Program& program_;
  Desktop& desktop_;
  ServiceRegistrar& registrar_;
  const ServiceInfo service_;
  const std::function<void()> end_program_;

  // Owned by Qt's parent chain.
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QLineEdit* Edit3 = nullptr;
};
