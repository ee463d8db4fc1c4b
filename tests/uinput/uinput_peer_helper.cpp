// Another program for the uinput peer checks (see peer_client.h).
//
//   uinput_peer_helper APP POSTFIX UID
#include "peer_client.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  return uinputtest::run_peer(argv[1], argv[2], argv[3]);
}
