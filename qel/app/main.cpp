// qel_app01_plan_report BATCH WARMUPS REPETITIONS: measures the reachable-plan check on three fixed cases.
#include <iostream>

#include "qel/app/report_program.h"

int main(int argc, char** argv) { return qel::app::run_program(argc, argv, std::cout, std::cerr); }
