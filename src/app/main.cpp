// kovra-zuzi: the process entry. Everything but the build's own version lives
// in the app library, so that tests can build this file again against other
// build settings.
#include <string>
#include <vector>

#include "app/app.h"
#include "app/modes.h"
#include "kovra/buildsettings.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = kovra::platform::ProcessArgs(argc, argv);
  return kovra::app::Run(args, kovra::buildsettings::BuildVersion, kovra::app::DefaultModeBodies());
}
