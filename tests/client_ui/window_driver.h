// Drives the real main window in tests: reads its state, answers its modal
// dialogs from a timer, records what it opens through the desktop's handlers,
// and saves screenshots into screens/ under the test build folder.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>

#include "file_chooser.h"
#include "main_window.h"

namespace clipdesk {

// Friend of the window: its state and private operations, for tests only.
class MainWindowTester {
public:
    explicit MainWindowTester(MainWindow& window) : w(window) {}

    int page() const { return w.pages->currentIndex(); }
    QWidget* currentPage() const { return w.pages->currentWidget(); }
    const QStringList& damagedFiles() const { return w.damagedFiles; }
    const QString& damagedFilePath() const { return w.damagedFilePath; }
    const QString& sampleFilePath() const { return w.sampleFilePath; }
    const QStringList& resultOutputs() const { return w.resultOutputs; }
    const QStringList& resultSources() const { return w.resultSources; }
    const QStringList& repairStatuses() const { return w.repairStatuses; }
    const QString& metadataSummary() const { return w.metadataSummary; }
    bool metadataLoading() const { return w.metadataLoading; }
    bool repairRunning() const { return w.repairRunning; }
    int pendingThumbnails() const { return w.pendingThumbnails.size(); }
    const QHash<QString, QString>& sourceThumbnails() const { return w.sourceThumbnails; }
    const QHash<QString, QString>& resultThumbnails() const { return w.resultThumbnails; }
    QPushButton* repairButton() const { return w.repairButton; }
    QCheckBox* advancedCheck() const { return w.advancedCheck; }
    QPushButton* saveButton() const { return w.saveButton; }
    QPushButton* saveAllButton() const { return w.saveAllButton; }
    QPushButton* previewButton() const { return w.previewButton; }
    QLabel* filesTitle() const { return w.filesTitleLabel; }
    QLabel* footerStatus() const { return w.footerStatusLabel; }
    QLabel* resultCount() const { return w.resultCountLabel; }

    void addFiles(const QStringList& files, bool replace) { w.addDamagedFiles(files, replace); }
    void startRepair(bool advanced) { w.startRepair(advanced); }
    void setSelectedOutput(const QString& source) { w.selectedOutput = source; }
    void setResults(const QStringList& outputs, const QStringList& sources) {
        w.resultOutputs = outputs;
        w.resultSources = sources;
    }
    // A finished run as the result page shows it.
    void setFinishedRun(const QStringList& queue, const QStringList& statuses, const QList<bool>& succeeded,
                        bool advanced) {
        w.repairQueue = queue;
        w.repairStatuses = statuses;
        w.repairSucceeded = succeeded;
        w.repairTotal = queue.size();
        w.repairAdvanced = advanced;
        w.rebuildResultRows();
        w.pages->setCurrentIndex(2);
    }
    const QStringList& repairQueue() const { return w.repairQueue; }
    void showResultPage() { w.showResultPage(); }
    void showPreviewDialog() { w.showPreviewDialog(); }
    void saveOutputs() { w.saveOutputs(); }

    // Texts of the labels of a layout's rows (file cards or result rows), row by row.
    QList<QStringList> rowTexts(bool results) const {
        QCoreApplication::processEvents();  // rebuilds that are due
        QList<QStringList> rows;
        QVBoxLayout* layout = results ? w.resultListLayout : w.fileListLayout;
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* row = layout->itemAt(i)->widget();
            if (!row) continue;
            QStringList texts;
            for (QLabel* label : row->findChildren<QLabel*>()) texts << label->text();
            for (QPushButton* button : row->findChildren<QPushButton*>()) texts << "[" + button->text() + "]";
            rows << texts;
        }
        return rows;
    }
    QPushButton* rowButton(int row) const {
        int seen = 0;
        for (int i = 0; i < w.resultListLayout->count(); ++i) {
            QWidget* widget = w.resultListLayout->itemAt(i)->widget();
            if (!widget) continue;
            if (seen++ == row) return widget->findChild<QPushButton*>();
        }
        return nullptr;
    }

private:
    MainWindow& w;
};

}  // namespace clipdesk

namespace uitest {

// Stands in for the window's file dialogs: records what the window asked
// (caption, filter, proposed name or start folder) and answers from a script.
// An answer may run the event loop before it returns, as a dialog would.
class ScriptedFileChooser : public clipdesk::FileChooser {
public:
    struct Request {
        QString kind;     // "files", "file", "save" or "folder"
        QString caption;
        QString filter;   // empty for a folder
        QString start;    // the proposed name or the start folder; empty otherwise
    };
    using Answer = std::function<QStringList(const Request&)>;
    struct Script {
        std::deque<Answer> answers;  // the next one answers the next request; none left: cancelled
        QList<Request> requests;
        void then(const QStringList& chosen) {
            answers.push_back([chosen](const Request&) { return chosen; });
        }
        void then(Answer answer) { answers.push_back(std::move(answer)); }
    };

    explicit ScriptedFileChooser(std::shared_ptr<Script> script) : script(std::move(script)) {}

    QStringList chooseFiles(QWidget*, const QString& caption, const QString& filter) override {
        return answer({"files", caption, filter, {}});
    }
    QString chooseFile(QWidget*, const QString& caption, const QString& filter) override {
        return answer({"file", caption, filter, {}}).value(0);
    }
    QString chooseSaveName(QWidget*, const QString& caption, const QString& proposed, const QString& filter) override {
        return answer({"save", caption, filter, proposed}).value(0);
    }
    QString chooseFolder(QWidget*, const QString& caption, const QString& startFolder) override {
        return answer({"folder", caption, {}, startFolder}).value(0);
    }

private:
    QStringList answer(const Request& request) {
        script->requests << request;
        if (script->answers.empty()) return {};
        Answer next = std::move(script->answers.front());
        script->answers.pop_front();
        return next(request);
    }
    std::shared_ptr<Script> script;
};

// Gives the window a scripted chooser; the returned script is the test's side of it.
inline std::shared_ptr<ScriptedFileChooser::Script> scriptFileChooser(clipdesk::MainWindow& window) {
    auto script = std::make_shared<ScriptedFileChooser::Script>();
    window.setFileChooser(std::make_unique<ScriptedFileChooser>(script));
    return script;
}

// Answers modal dialogs in the order they appear: each handler gets the active
// modal widget and returns true once it dealt with it.
class DialogAnswerer {
public:
    using Handler = std::function<bool(QWidget*)>;

    DialogAnswerer() {
        timer.setInterval(30);
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start();
    }
    void then(Handler handler) { handlers.push_back(std::move(handler)); }
    bool done() const { return handlers.empty(); }
    QStringList seen;  // "title|text" of every message box answered

private:
    void tick() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || handlers.empty() || busy) return;
        busy = true;
        Handler handler = handlers.front();
        if (handler(modal)) {
            handlers.pop_front();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) seen << box->windowTitle() + "|" + box->text();
        }
        busy = false;
    }
    QTimer timer;
    std::deque<Handler> handlers;
    bool busy = false;
};

// A message box with the title: pressed OK; its text is in DialogAnswerer::seen.
inline DialogAnswerer::Handler okBox(const QString& title) {
    return [title](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box || box->windowTitle() != title) return false;
        QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
        return true;
    };
}

// Types files into a file dialog and accepts it. QFileDialog::accept ignores
// a selection that its file model has not listed yet (a busy machine), so the
// answer is tried again until the dialog has closed. It runs from its own
// timer, outside the answerer's tick, because accept may open a nested
// question ("replace?") that the answerer's next handler must see.
inline void answerFileDialog(QPointer<QFileDialog> dialog, const QStringList& files, int triesLeft) {
    if (!dialog || !dialog->isVisible()) return;
    if (files.isEmpty()) {
        dialog->reject();
        return;
    }
    const QString folder = QFileInfo(files.first()).absolutePath();
    if (QFileInfo(dialog->directory().absolutePath()) != QFileInfo(folder)) dialog->setDirectory(folder);
    auto* nameEdit = dialog->findChild<QLineEdit*>("fileNameEdit");
    if (files.size() == 1) {
        nameEdit->setText(files.first());  // a typed absolute path
    } else {
        // Several files are typed into the name field as a quoted list, as a user would.
        QStringList quoted;
        for (const QString& file : files) quoted << "\"" + QFileInfo(file).fileName() + "\"";
        nameEdit->setText(quoted.join(' '));
    }
    static_cast<QDialog*>(dialog.data())->accept();  // QFileDialog::accept checks the selection
    if (dialog && dialog->isVisible() && triesLeft > 0)
        QTimer::singleShot(200, dialog, [dialog, files, triesLeft] { answerFileDialog(dialog, files, triesLeft - 1); });
}

// A file dialog: chooses the given files (or the folder, or the save name).
inline DialogAnswerer::Handler fileDialog(const QStringList& files) {
    return [files](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) return false;
        QPointer<QFileDialog> guarded(dialog);
        QTimer::singleShot(0, dialog, [guarded, files] { answerFileDialog(guarded, files, 300); });
        return true;
    };
}

// A dialog of the window, by object name: the action gets it once it is shown.
inline DialogAnswerer::Handler windowDialog(const QString& name, std::function<void(QDialog*)> action) {
    return [name, action](QWidget* modal) {
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (!dialog || dialog->objectName() != name) return false;
        QTimer::singleShot(0, dialog, [dialog, action] { action(dialog); });
        return true;
    };
}

inline QPushButton* buttonWithText(QWidget* parent, const QString& text) {
    for (QPushButton* button : parent->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

// The widget as a user sees it: rebuilds that are due run, the widgets they
// add appear and layouts settle, each step on events that the step before
// queued.
inline QString saveScreen(QWidget* widget, const QString& name) {
    for (int step = 0; step < 4; ++step) QCoreApplication::processEvents();
    QDir().mkpath(VR_SCREENS_DIR);
    const QString path = QDir(VR_SCREENS_DIR).filePath(name + ".png");
    widget->grab().save(path);
    return path;
}

// Records every URL handed to the desktop's default handlers.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

}  // namespace uitest
