// The projector test console.
#include "console/Unit1.h"

int main(int argc, char** argv) {
    TApplication application(argc, argv);
    Application->CreateForm<TForm1>();
    return Application->Run();
}
