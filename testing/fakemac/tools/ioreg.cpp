// ioreg: with "-c IOPlatformExpertDevice" prints the platform device of the
// fake machine (machine["hardware"]: "serial_number", "model",
// "platform_uuid") as the tool's property listing; other classes print
// nothing.
#include <string>

#include "testing/fakemac/tool.h"

namespace {

int ioreg(tavrin::fakemac::Invocation& inv) {
  bool platform = false;
  // Stopping one short of the end means a trailing "-c" with no class is ignored. The pair may
  // appear anywhere in the arguments.
  for (size_t i = 0; i + 1 < inv.args.size(); ++i) {
    if (inv.args[i] == "-c" && inv.args[i + 1] == "IOPlatformExpertDevice") platform = true;
  }
  if (!platform) return 0;
  // A missing hardware entry acts as an empty object, so the model and UUID defaults apply.
  auto hw = inv.machine.value("hardware", nlohmann::json::object());
  std::string model = hw.value("model", "MacBookPro18,3");
  std::string uuid = hw.value("platform_uuid", "4C4C4544-0042-3510-8052-B2C04F4E3332");
  std::string out =
      "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000220, registered, matched, active, "
      "busy 0 (157 ms), retain 39>\n"
      "    {\n"
      "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
      "      \"#address-cells\" = <02000000>\n"
      "      \"compatible\" = <\"J314sAP\",\"" + model + "\",\"AppleARM\">\n";
  // The serial line is dropped only when serial_number is present and null. A missing key prints
  // the default serial.
  if (!hw.contains("serial_number") || !hw["serial_number"].is_null()) {
    out += "      \"IOPlatformSerialNumber\" = \"" + hw.value("serial_number", "C02XYZ123ABC") + "\"\n";
  }
  out += "      \"IOPlatformUUID\" = \"" + uuid + "\"\n"
         "      \"manufacturer\" = <\"Apple Inc.\">\n"
         "      \"model\" = <\"" + model + "\">\n"
         "    }\n"
         "    \n";
  inv.out = out;
  return 0;
}

}  // namespace

FAKEMAC_TOOL("/usr/sbin/ioreg", ioreg);
