// The content of every main window: start-up progress, the login view or the
// main window, as RootPresenter decides.
import QtQuick
import QtQuick.Controls
import Nimbrel.Window
import Nimbrel.Environment
import Nimbrel.WindowModel

Item {
    id: root
    objectName: "rootView"

    required property AppEnvironment env
    // The app hosting the window (its menus follow the main window's model).
    property WindowHost host: null
    // The window's title: the main window's, else the app's name.
    readonly property string windowTitle: screen.item && screen.item.windowTitle !== undefined
                                          ? screen.item.windowTitle : "nimbrel"

    RootPresenter {
        id: presenter
        core: root.env.core
    }

    Loader {
        id: screen
        objectName: "rootScreen"
        anchors.fill: parent
        sourceComponent: presenter.screen === RootPresenter.Main ? mainScreen
                       : presenter.screen === RootPresenter.Login ? loginScreen
                       : startupScreen
    }

    Component {
        id: startupScreen
        StartupScreen {
            problem: presenter.problem
            showsProblem: presenter.showsProblem
        }
    }

    Component {
        id: loginScreen
        LoginView {
            env: root.env
        }
    }

    Component {
        id: mainScreen
        // A new main window, with a model of its own, at each appearance.
        MainWindow {
            env: root.env
            host: root.host
        }
    }
}
