// qel_app01_plan_report BATCH WARMUPS REPETITIONS: measures the reachable-plan check on three fixed cases.
#include <openssl/crypto.h>

#include <iostream>

#include "qel/app/report_program.h"

int main(int argc, char** argv) {
  // The program reads no configuration. OpenSSL's process-wide default context would load openssl.cnf (or
  // the file named by OPENSSL_CONF) on first use; the problem identity never uses that context, so nothing
  // is lost by telling OpenSSL, before anything else, not to load it.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return qel::app::run_program(argc, argv, std::cout, std::cerr);
}
