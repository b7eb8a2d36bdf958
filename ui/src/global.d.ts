interface Window {
  receiveMessageFromJuce?: (message: unknown) => void;
  chrome?: { webview?: { postMessage(message: unknown): void } };
}
