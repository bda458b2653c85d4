import QtQuick
import QtTest
import Nimbrel.Window

Item {
    id: top
    width: 1180
    height: 760

    RootView {
        id: root
        anchors.fill: parent
        env: harness.env
    }

    TestCase {
        name: "LoginFlow"
        when: windowShown

        function find(name) {
            return findChild(root, name)
        }

        function typeText(item, text) {
            item.forceActiveFocus()
            for (var i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function visibleItem(name) {
            var item = find(name)
            return item !== null && item.visible
        }

        function test_signInWithAnEmailedCode() {
            top.Window.window.requestActivate()
            tryVerify(function() { return top.Window.window.active }, 5000, "the window takes the keyboard")

            // Start-up: the spinner until the core is ready.
            verify(visibleItem("startupIndicator"))
            verify(!visibleItem("startupProblem"))
            verify(harness.screenshot(root, "1-startup"))

            harness.startCore()
            tryVerify(function() { return harness.coreSettled() }, 30000, "the core's start settled")
            tryVerify(function() { return visibleItem("emailField") }, 5000, "the login view")
            compare(find("startupScreen"), null)
            verify(!find("sendCodeButton").enabled, "no address, no code to send")

            typeText(find("emailField"), " Me@Example.org")
            verify(find("sendCodeButton").enabled)
            verify(harness.screenshot(root, "2-login-address"))
            mouseClick(find("sendCodeButton"))

            tryVerify(function() { return visibleItem("codeField") }, 5000, "the code step")
            compare(find("codePrompt").text, "Enter the code sent to me@example.org.")
            tryVerify(function() { return find("codeField").activeFocus }, 2000, "the code field takes the focus")

            // A wrong code: the account's sentence, and the field is emptied.
            typeText(find("codeField"), "135797")
            tryVerify(function() { return visibleItem("loginError") }, 5000, "the account's error")
            verify(find("loginError").text.indexOf(harness.wrongCodeSentence) >= 0)
            compare(find("codeField").text, "")
            compare(harness.sent("login.verify"), 1)
            verify(harness.screenshot(root, "2-login-wrong-code"))

            // Letters vanish, the sixth digit signs in, with one request: a
            // Return typed straight after it sends nothing more.
            typeText(find("codeField"), "x" + harness.codeFor("me@example.org"))
            keyClick(Qt.Key_Return)
            tryVerify(function() { return find("mainWindow") !== null }, 5000, "the main window")
            compare(harness.sent("login.verify"), 2)
            compare(find("windowTitle").text, "Inbox")
            verify(harness.screenshot(root, "3-main-window"))
        }
    }
}
