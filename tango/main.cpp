// OmbrixDS: the Tango device server of the Ombrix-5 (class Ombrix5).
//
//   OmbrixDS INSTANCE [Tango options]
//
// With a Tango database it registers as usual. Without one, a property file
// names the devices and their properties:
//   OmbrixDS lab -ORBendPoint giop:tcp:127.0.0.1:PORT -file=FILE
#include <tango.h>

#include "tango/Ombrix5Class.h"

void Tango::DServer::class_factory() { add_class(ombrix::tango::Ombrix5Class::Create("Ombrix5")); }

int main(int argc, char* argv[]) {
  try {
    Tango::Util* util = Tango::Util::init(argc, argv);
    util->server_init(false);
    std::cout << "Ready to accept request" << std::endl;
    util->server_run();
  } catch (const std::bad_alloc&) {
    std::cerr << "OmbrixDS: out of memory" << std::endl;
    return 1;
  } catch (const CORBA::Exception& e) {
    Tango::Except::print_exception(e);
    return 1;
  }
  Tango::Util::instance()->server_cleanup();
  return 0;
}
