// Prints what Resources answers for the folder layout it is started from.
// Usage: resources_probe root|asr|support|seed|vault|node

#include "HubProcess.h"
#include "Resources.h"
#include "VaultKeyStore.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* what = argv[1];
    QString out;
    if (!strcmp(what, "root")) out = Resources::root();
    else if (!strcmp(what, "asr")) out = Resources::asrBinary();
    else if (!strcmp(what, "support")) out = Resources::supportDir();
    else if (!strcmp(what, "seed")) Resources::seedVocabularyIfNeeded();
    else if (!strcmp(what, "vault")) {
        QCoreApplication app(argc, argv);
        const auto key = VaultKeyStore::loadOrCreate();
        out = key ? *key : QStringLiteral("none");
    } else if (!strcmp(what, "node")) {
        const auto node = HubProcess::findNode();
        out = node ? *node : QStringLiteral("none");
    } else return 2;
    printf("%s\n", qPrintable(out));
    return 0;
}
