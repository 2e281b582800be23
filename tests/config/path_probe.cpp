// Prints where the program would keep its files, for utils_test to run from different layouts.
#include "config/utils.hpp"

#include <iostream>

int main() {
    std::cout << "app=" << lumora::get_app_path() << '\n'
              << "config=" << lumora::get_config_path() << '\n'
              << "saved=" << lumora::get_saved_devices_path() << '\n'
              << "icon=" << lumora::get_icon_path() << '\n'
              << "resources=" << lumora::get_resource_dir().string() << '\n'
              << "packaged=" << lumora::is_packaged_run() << '\n';
}
