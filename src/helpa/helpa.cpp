#include "helpa/helpa.h"

namespace kovra::helpa {

const std::map<std::string, std::string, std::less<>>& scopeLabels() {
  // A function-local static: initialised on first use, thread-safe, and free
  // of any ordering question with other static objects that may ask for it.
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"terminal", "терминал"},
      {"files", "файлы"},
      {"chrome", "диагностика Chrome"},
  };
  return labels;
}

}  // namespace kovra::helpa
