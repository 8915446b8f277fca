// A communication library beside the client that lacks one export: that entry
// stays empty for good while the other four work.
#include <QtTest>

#include "CommunicationSdk.h"
#include "own_settings.h"

class PartialBindingTest : public QObject {
    Q_OBJECT

private slots:
    void missingExportStaysEmpty()
    {
        const CommunicationSdkApi& api = loadCommunicationSdk();
        QVERIFY(api.module != nullptr);
        QVERIFY(api.init && api.connect && api.write && api.close);
        QVERIFY(api.read == nullptr);

        CommunicationCommonField_t field{};
        QCOMPARE(commInit(&field), 0);
        QCOMPARE(field.id, 7);
        QCOMPARE(commConnect(&field), 0);
        QCOMPARE(commWrite(&field.id, "abc", 3, true), 3);
        char buffer[8] = {};
        QCOMPARE(commRead(&field.id, buffer, sizeof buffer, false), 0);
        QCOMPARE(commRead(&field.id, buffer, sizeof buffer, false), 0);
        commClose(&field.id);
        QCOMPARE(&loadCommunicationSdk(), &api);
        QVERIFY(loadCommunicationSdk().read == nullptr);
    }
};

QTEST_GUILESS_MAIN(PartialBindingTest)
#include "partial_binding_test.moc"
