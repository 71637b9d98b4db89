#pragma once

#include <QString>

// Facts about this computer for the support mail.
namespace MachineInfo {

// The model as the firmware names it (DMI vendor and product name, for
// example "LENOVO 20XW0026GE", or the device tree's model); empty when the
// firmware says nothing.
QString model();

// The kernel's major, minor and patch version joined by "." (the patch
// always written), for example "6.1.0".
QString systemVersion();

}  // namespace MachineInfo
