<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
    <context>
        <name>RRule</name>
        <message numerus="yes">
            <source>Every %1 day(s)</source>
            <translation>
                <numerusform>Every %1 day</numerusform>
                <numerusform>Every %1 days</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>Every %1 week(s)</source>
            <translation>
                <numerusform>Every %1 week</numerusform>
                <numerusform>Every %1 weeks</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>Every %1 month(s)</source>
            <translation>
                <numerusform>Every %1 month</numerusform>
                <numerusform>Every %1 months</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>Every %1 year(s)</source>
            <translation>
                <numerusform>Every %1 year</numerusform>
                <numerusform>Every %1 years</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>, %1 time(s)</source>
            <translation>
                <numerusform>, %1 time</numerusform>
                <numerusform>, %1 times</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>RecurrenceEditor</name>
        <message numerus="yes">
            <source>%1 time(s)</source>
            <translation>
                <numerusform>%1 time</numerusform>
                <numerusform>%1 times</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::AccountSettingsPresenter</name>
        <message numerus="yes">
            <source>%n change(s) haven't uploaded yet and will be lost.</source>
            <translation>
                <numerusform>%n change hasn't uploaded yet and will be lost.</numerusform>
                <numerusform>%n changes haven't uploaded yet and will be lost.</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::BulkSummary</name>
        <message numerus="yes">
            <source>%n task(s) selected</source>
            <translation>
                <numerusform>%n task selected</numerusform>
                <numerusform>%n tasks selected</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>and %n more</source>
            <translation>
                <numerusform>and %n more</numerusform>
                <numerusform>and %n more</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::FilesScreenController</name>
        <message numerus="yes">
            <source>%n file(s)</source>
            <translation>
                <numerusform>%n file</numerusform>
                <numerusform>%n files</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::LoginPresenter</name>
        <message numerus="yes">
            <source>This computer has %n change(s) for %1 that haven't synced. Logging in as a different account discards them.</source>
            <translation>
                <numerusform>This computer has %n change for %1 that hasn't synced. Logging in as a different account discards it.</numerusform>
                <numerusform>This computer has %n changes for %1 that haven't synced. Logging in as a different account discards them.</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::MainWindowPresenter</name>
        <message numerus="yes">
            <source>Delete %n task(s)?</source>
            <translation>
                <numerusform>Delete %n task?</numerusform>
                <numerusform>Delete %n tasks?</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>Files attached to these tasks are deleted too. You can undo this with Ctrl+Z.</source>
            <translation>
                <numerusform>Files attached to this task are deleted too. You can undo this with Ctrl+Z.</numerusform>
                <numerusform>Files attached to these tasks are deleted too. You can undo this with Ctrl+Z.</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::MapScreenController</name>
        <message numerus="yes">
            <source>Showing %n place(s). Zoom in to see more.</source>
            <translation>
                <numerusform>Showing %n place. Zoom in to see more.</numerusform>
                <numerusform>Showing %n places. Zoom in to see more.</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>%n place(s)</source>
            <translation>
                <numerusform>%n place</numerusform>
                <numerusform>%n places</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::MonthGridPresenter</name>
        <message numerus="yes">
            <source>%n more</source>
            <translation>
                <numerusform>%n more</numerusform>
                <numerusform>%n more</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::MoveSheetPresenter</name>
        <message numerus="yes">
            <source>Move %n task(s)</source>
            <translation>
                <numerusform>Move %n task</numerusform>
                <numerusform>Move %n tasks</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::SyncProblemsPresenter</name>
        <message numerus="yes">
            <source>Failed %n time(s): %1</source>
            <translation>
                <numerusform>Failed %n time: %1</numerusform>
                <numerusform>Failed %n times: %1</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::SyncStatusPresenter</name>
        <message numerus="yes">
            <source>%n change(s) couldn't sync. Click to see them.</source>
            <translation>
                <numerusform>%n change couldn't sync. Click to see them.</numerusform>
                <numerusform>%n changes couldn't sync. Click to see them.</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>%n change(s) waiting to upload</source>
            <translation>
                <numerusform>%n change waiting to upload</numerusform>
                <numerusform>%n changes waiting to upload</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::TaskListPresenter</name>
        <message numerus="yes">
            <source>%n task(s)</source>
            <translation>
                <numerusform>%n task</numerusform>
                <numerusform>%n tasks</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::TaskRows</name>
        <message numerus="yes">
            <source>%Ln file(s)</source>
            <translation>
                <numerusform>%Ln file</numerusform>
                <numerusform>%Ln files</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>nimbrel::ui::TimelinePresenter</name>
        <message numerus="yes">
            <source>%n more</source>
            <translation>
                <numerusform>%n more</numerusform>
                <numerusform>%n more</numerusform>
            </translation>
        </message>
    </context>
</TS>
