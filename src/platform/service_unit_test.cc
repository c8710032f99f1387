/*
 * Tests the unit text, the systemd registrar and the registry table. Registrar tests work in a
 * temporary folder with a recording CommandRunner, so no real systemctl runs. recorder() stores
 * each argv as one space-joined line in calls_, which lets tests check the order of systemctl
 * calls. It returns enable_status only for "enable", which simulates a refusal. listing() shows
 * which files remain, so leftover temporary files are noticed.
 */
#include "platform/service_unit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class ServiceUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/service_unit_test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    info_.appdir = "/opt/vexo";
    info_.executable = "/opt/vexo/vexoproxy";
  }
  void TearDown() override { fs::remove_all(dir_); }

  CommandRunner recorder(int enable_status = 0) {
    return [this, enable_status](const std::vector<std::string>& argv) {
      std::string line;
      for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
      calls_.push_back(line);
      // Every command except "enable" reports success, so a refusal can only come from the enable
      // step.
      return argv.size() > 1 && argv[1] == "enable" ? enable_status : 0;
    };
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  std::string dir_;
  ServiceInfo info_;
  std::vector<std::string> calls_;
};

TEST_F(ServiceUnitTest, InstallWritesUnitAndEnablesIt) {
  SystemdUnitRegistrar reg(dir_, recorder());
  ServiceResult r = reg.install(info_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.note, "");
  // The whole file is compared, so any change in section order, blank lines or quoting breaks this
  // test.
  EXPECT_EQ(read(dir_ + "/duzavizi.service"),
            "# duzavizi: Reverse proxy and firewall for web services.\n"
            "[Unit]\n"
            "Description=vexo Reverse Proxy\n"
            "After=network.target\n\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/vexo/vexoproxy\" --headless --appdir \"/opt/vexo\"\n"
            "WorkingDirectory=/opt/vexo\n\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"systemctl daemon-reload",
                                              "systemctl enable duzavizi.service"}));
  // The mode must be 0644 even though mkstemp created the file as 0600.
  EXPECT_EQ(fs::status(dir_ + "/duzavizi.service").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // A second install replaces the same file and leaves no temporary beside it.
  info_.executable = "/srv/other/vexoproxy";
  ASSERT_TRUE(reg.install(info_).ok);
  EXPECT_NE(read(dir_ + "/duzavizi.service").find("ExecStart=\"/srv/other/vexoproxy\" "),
            std::string::npos);
  // One entry shows that the temporary file was renamed over the unit and not left beside it.
  EXPECT_EQ(listing(), std::vector<std::string>{"duzavizi.service"});
}

// Spaces pass unchanged inside the quotes. '%' is doubled in both lines. '$' is doubled only in
// ExecStart. Quotes and backslashes are escaped only in ExecStart.
TEST(ServiceUnitText, PathsAreQuotedLiterally) {
  struct Case {
    std::string exe, appdir, exec_line, dir_line;
  } cases[] = {
      {"/a b/vexo", "/a b", R"(ExecStart="/a b/vexo" --headless --appdir "/a b")",
       "WorkingDirectory=/a b"},
      {"/x%n/vexo", "/x%n", R"(ExecStart="/x%%n/vexo" --headless --appdir "/x%%n")",
       "WorkingDirectory=/x%%n"},
      {"/$HOME/v", "/$HOME", R"(ExecStart="/$$HOME/v" --headless --appdir "/$$HOME")",
       "WorkingDirectory=/$HOME"},
      {R"(/q"\/v)", R"(/q")", R"(ExecStart="/q\"\\/v" --headless --appdir "/q\"")",
       R"(WorkingDirectory=/q")"},
  };
  for (const Case& c : cases) {
    ServiceInfo info;
    info.executable = c.exe;
    info.appdir = c.appdir;
    std::string text = systemd_unit_text(info);
    // The line breaks on both sides make the match a whole line, not a fragment of one.
    EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << c.exe << "\n" << text;
    EXPECT_NE(text.find("\n" + c.dir_line + "\n"), std::string::npos) << c.appdir << "\n" << text;
  }
}

TEST_F(ServiceUnitTest, InstallFailuresNameTheItem) {
  // Missing folder: the unit file cannot be written.
  SystemdUnitRegistrar missing(dir_ + "/nope", recorder());
  ServiceResult r = missing.install(info_);
  EXPECT_FALSE(r.ok);
  // mkstemp fails with ENOENT in the missing folder, and systemctl is never called.
  EXPECT_EQ(r.error, "Failed to set data for '" + dir_ + "/nope/duzavizi.service'\n" +
                         std::strerror(ENOENT));
  EXPECT_TRUE(calls_.empty());

  // A line break in a path would let it write extra unit lines: refused, nothing written.
  SystemdUnitRegistrar reg(dir_, recorder());
  // The line break is refused before anything is written, so the folder stays empty.
  info_.executable = "/opt/vexo/x\nExecStartPre=/bin/evil";
  r = reg.install(info_);
  EXPECT_FALSE(r.ok);
  // rfind(..., 0) == 0 checks only the prefix, because the rest is the exception's own text.
  EXPECT_EQ(r.error.rfind("Failed to set data for '" + dir_ + "/duzavizi.service'\n", 0), 0u);
  EXPECT_TRUE(listing().empty());

  // systemctl refuses to enable: the written unit stays, the failure names the step.
  info_.executable = "/opt/vexo/vexoproxy";
  // recorder(1) makes the enable step exit with status 1.
  SystemdUnitRegistrar refusing(dir_, recorder(1));
  r = refusing.install(info_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Failed to set data for 'systemctl enable duzavizi.service'\nexit status 1");
  EXPECT_EQ(listing(), std::vector<std::string>{"duzavizi.service"});
}

TEST_F(ServiceUnitTest, InstallWithoutSystemctlWritesUnitAndSaysSo) {
  // An empty CommandRunner stands for systemctl not being found.
  SystemdUnitRegistrar reg(dir_, CommandRunner{});
  ServiceResult r = reg.install(info_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.note, "systemctl was not found: the unit " + dir_ +
                        "/duzavizi.service is written but not enabled to start at boot.");
  EXPECT_TRUE(fs::exists(dir_ + "/duzavizi.service"));
}

TEST_F(ServiceUnitTest, UninstallDisablesThenRemoves) {
  SystemdUnitRegistrar reg(dir_, recorder());
  ASSERT_TRUE(reg.install(info_).ok);
  calls_.clear();
  reg.uninstall(info_);
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(calls_, (std::vector<std::string>{"systemctl disable duzavizi.service",
                                              "systemctl daemon-reload"}));
  // Nothing installed: no error, the same steps.
  calls_.clear();
  reg.uninstall(info_);
  // Both systemctl calls are made even when there is no unit file to remove.
  EXPECT_EQ(calls_.size(), 2u);
  // Without systemctl and with a missing folder, uninstall must still return without throwing.
  SystemdUnitRegistrar(dir_ + "/nope", CommandRunner{}).uninstall(info_);
}

TEST(ServiceRegistryValues, TableInWriteOrder) {
  ServiceInfo info;
  info.appdir = "C:\\vexo";
  info.executable = "C:\\vexo\\vexo.exe";
  const std::string key = "\\SYSTEM\\CurrentControlSet\\Services\\duzavizi";
  std::vector<RegistryValue> v = service_registry_values(info);
  // Eight values: seven under the service key and one under its "Parameters" subkey.
  ASSERT_EQ(v.size(), 8u);
  std::ostringstream all;
  for (const RegistryValue& r : v) {
    all << r.key << "|" << r.name << "|";
    if (r.is_dword) all << r.dword; else all << "sz:" << r.text;
    all << "\n";
  }
  // One line per value in write order. DWORDs are shown as numbers and strings with an "sz:"
  // prefix.
  EXPECT_EQ(all.str(), key + "|DisplayName|sz:vexo Reverse Proxy\n" + key +
                           "|Description|sz:Reverse proxy and firewall for web services.\n" + key +
                           "|ErrorControl|1\n" + key + "|ImagePath|sz:C:\\vexo\\res\\srvany.exe\n" +
                           key + "|ObjectName|sz:LocalSystem\n" + key + "|Start|2\n" + key +
                           "|Type|272\n" + key + "\\Parameters|Application|sz:C:\\vexo\\vexo.exe\n");
}

}  // namespace
