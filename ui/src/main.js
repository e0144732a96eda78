// Launcher page entry. The screens are filled in by the page modules.
document.getElementById('app').textContent = '';
