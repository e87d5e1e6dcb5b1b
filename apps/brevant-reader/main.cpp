// brevant-reader: started by Brevant, one process per read settled at this
// Mac, with the read's one-time token on its standard input. It claims the
// read from the helper, runs `op` as the person and hands the value back.
#include <unistd.h>

#include "brevant_app/helper/trust.hpp"
#include "brevant_app/local/reader.hpp"
#include "brevant_app/process/process.hpp"

int main(int argc, char** argv) {
    brevant_app::process::prepare(argc, argv);
    namespace helper = brevant_app::helper;
    return brevant_app::local::reader::run(STDIN_FILENO, {helper::helper_socket("Reader"), helper::helper_requirement()});
}
