import type { ReactElement } from "react";
import { domMax, LazyMotion } from "motion/react";
import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { LanguageProvider } from "./i18n/LanguageProvider";
import { ErrorBoundary } from "./layout/ErrorBoundary";
import { Layout } from "./layout/Layout";
import { SetupGate } from "./layout/SetupGate";
import { ToastContainer } from "./notifications/ToastContainer";
import { ConnectScreen } from "./screens/ConnectScreen";
import { Dashboard } from "./screens/Dashboard";
import { IncomingRequestHost } from "./screens/IncomingRequestHost";
import { About } from "./screens/About";
import { AddressBook } from "./screens/AddressBook";
import { Chat } from "./screens/Chat";
import { Devices } from "./screens/Devices";
import { History } from "./screens/History";
import { Logs } from "./screens/Logs";
import { Security } from "./screens/Security";
import { Settings } from "./screens/Settings";
import { Transfers } from "./screens/Transfers";
import { Updates } from "./screens/Updates";
import "./screens/remaining.css";
import { ThemeProvider } from "./theme/ThemeProvider";

export const SCREENS: { path: string; titleKey: string; ns?: string }[] = [
  { path: "/", titleKey: "home" },
  { path: "/connect", titleKey: "remoteSession" },
  { path: "/transfers", titleKey: "fileTransfer" },
  { path: "/address-book", titleKey: "addressBook" },
  { path: "/history", titleKey: "history" },
  { path: "/chat", titleKey: "chat" },
  { path: "/devices", titleKey: "devices" },
  { path: "/security", titleKey: "security" },
  { path: "/updates", titleKey: "updates" },
  { path: "/logs", titleKey: "logs" },
  { path: "/about", titleKey: "about" },
  { path: "/settings", titleKey: "settings", ns: "common" },
];

const SCREEN_ELEMENTS: Record<string, ReactElement> = {
  "/": <Dashboard />,
  "/connect": <ConnectScreen />,
  "/transfers": <Transfers />,
  "/address-book": <AddressBook />,
  "/history": <History />,
  "/chat": <Chat />,
  "/devices": <Devices />,
  "/security": <Security />,
  "/updates": <Updates />,
  "/logs": <Logs />,
  "/about": <About />,
  "/settings": <Settings />,
};

export function App() {
  return (
    <ErrorBoundary>
      <LazyMotion features={domMax} strict>
      <LanguageProvider>
        <ThemeProvider>
          <BrowserRouter>
            <Routes>
              <Route element={<SetupGate />}>
                <Route element={<Layout />}>
                  {SCREENS.map((screen) => (
                    <Route key={screen.path} path={screen.path} element={SCREEN_ELEMENTS[screen.path]} />
                  ))}
                  <Route path="/session" element={<Navigate to="/connect" replace />} />
                </Route>
              </Route>
            </Routes>
          </BrowserRouter>
          <IncomingRequestHost />
          <ToastContainer />
        </ThemeProvider>
      </LanguageProvider>
      </LazyMotion>
    </ErrorBoundary>
  );
}
