#include "hearthpanel-backup/internal/cli/cli.hpp"

int main(int argc, char** argv) { return hearthpanel_backup::cli::Run(argc, argv); }
