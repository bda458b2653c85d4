#include "app_main.h"

int main(int argc, char** argv) { nimbrel::ui::runApp(argc, argv); }
