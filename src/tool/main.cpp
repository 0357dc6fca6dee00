/*
 * Hands the command line to runStagefit and exits with its result.
 */
#include "tool/driver.h"

int main(int argc, char** argv) { return stagefit::runStagefit(argc, argv); }
