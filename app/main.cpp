// The projector test console.
#include "app/Application.h"

int main(int argc, char** argv) {
    TApplication application(argc, argv);
    application.CreateForm();
    return application.Run();
}
