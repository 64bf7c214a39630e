// Ending the modal dialogs that are open, whoever opened them.
#pragma once

// Whether a modal dialog's loop runs further up the stack: a dialog of the
// toolkit's own, or a native one (a message box) that has not returned yet.
bool ModalDialogRunning();

// Asks every open modal dialog to close as its cancel button would: the
// toolkit's own dialogs and the native GTK ones (message boxes, the folder
// chooser). Their modal loops return once control gets back to them.
void EndOpenModalDialogs();
