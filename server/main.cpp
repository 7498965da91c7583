#include "server/Logger.h"

int main() {
  LogInfo("%s", "Kavora Server 0.1.9 Build 21 ");
  return 0;
}
